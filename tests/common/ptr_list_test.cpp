/*
 * Drives PtrList through appends, end removals and unlinks, then compares what is left with an
 * expected sequence of payloads. Walk and WalkBack read the node links directly, so a wrong next
 * or previous pointer shows up even when the count is right. Append answers 1 when the payload is
 * listed and 0 when it is not.
 */
#include "pcs/common/ptr_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "pcs/common/allocation.h"

namespace pcs {
namespace {

std::vector<void*> Walk(const PtrList& list) {
  std::vector<void*> payloads;
  for (PtrListNode* node = list.First(); node != nullptr; node = node->next) {
    payloads.push_back(node->payload);
  }
  return payloads;
}

// Walking backwards must meet the same nodes, so both link directions agree.
std::vector<void*> WalkBack(const PtrList& list) {
  std::vector<void*> payloads;
  for (PtrListNode* node = list.Last(); node != nullptr; node = node->previous) {
    // Inserting at the front turns the backward walk into list order, so its result compares with
    // the same expected vector as Walk.
    payloads.insert(payloads.begin(), node->payload);
  }
  return payloads;
}

class PtrListTest : public ::testing::Test {
 protected:
  int a = 0, b = 0, c = 0;
};

TEST_F(PtrListTest, EmptyListGivesNothing) {
  PtrList list;
  EXPECT_EQ(list.RemoveFirst(), nullptr);
  EXPECT_EQ(list.RemoveLast(), nullptr);
  EXPECT_EQ(list.Count(), 0u);
  // A null payload is refused; once listed, it would look just like the nullptr that the removals
  // give for an empty list.
  EXPECT_EQ(list.Append(nullptr), 0);
  EXPECT_EQ(list.Count(), 0u);
}

TEST_F(PtrListTest, OnlyNodeLeavesAnEmptyListThatTakesANewFirst) {
  PtrList list;
  ASSERT_EQ(list.Append(&a), 1);
  EXPECT_EQ(list.RemoveLast(), &a);
  EXPECT_EQ(list.First(), nullptr);
  EXPECT_EQ(list.Last(), nullptr);
  // A stale end pointer would link this node to the removed one; instead it has to become first
  // and last at once, with no neighbours.
  ASSERT_EQ(list.Append(&b), 1);
  EXPECT_EQ(list.First(), list.Last());
  EXPECT_EQ(list.First()->previous, nullptr);
  EXPECT_EQ(list.First()->next, nullptr);
}

TEST_F(PtrListTest, UnlinkKeepsBothDirectionsConsistent) {
  const struct {
    int position;  // 0 first, 1 middle, 2 last
    std::vector<void*> left;
  } cases[] = {
      {0, {&b, &c}},
      {1, {&a, &c}},
      {2, {&a, &b}},
  };
  // The underscore keeps the loop variable from hiding the fixture's c, whose address is appended
  // below.
  for (const auto& c_ : cases) {
    PtrList list;
    list.Append(&a);
    list.Append(&b);
    list.Append(&c);
    PtrListNode* node = list.First();
    for (int i = 0; i < c_.position; ++i) node = node->next;
    list.Unlink(node);
    EXPECT_EQ(Walk(list), c_.left) << c_.position;
    EXPECT_EQ(WalkBack(list), c_.left) << c_.position;
    EXPECT_EQ(list.Count(), 2u);
  }
}

TEST_F(PtrListTest, RemovesFromBothEndsAndFreesNodes) {
  PtrList list;
  list.Append(&a);
  list.Append(&b);
  list.Append(&c);
  EXPECT_EQ(list.RemoveFirst(), &a);
  EXPECT_EQ(list.RemoveLast(), &c);
  EXPECT_EQ(Walk(list), std::vector<void*>{&b});
  // RemoveFirst has already taken &a out, so there is no node to unlink and the answer is 0.
  EXPECT_EQ(list.UnlinkPayload(&a), 0);
  list.Append(&a);
  list.FreeNodes();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.First(), nullptr);
  EXPECT_EQ(list.Last(), nullptr);
}

TEST_F(PtrListTest, FailedNodeLeavesTheListUnchanged) {
  PtrList list;
  list.Append(&a);
  // With 0 the very next allocation fails, which is the one Append needs for its node.
  FailAllocationAfter(0);
  EXPECT_EQ(list.Append(&b), 0);
  EXPECT_EQ(Walk(list), std::vector<void*>{&a});
  EXPECT_EQ(list.Count(), 1u);
}

}  // namespace
}  // namespace pcs

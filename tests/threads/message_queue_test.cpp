#include "pcs/threads/message_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pcs/common/allocation.h"

namespace pcs {
namespace {

// The key is the number's four bytes in memory order, the form in which SetNumber's fields are
// matched by Find and Remove.
ByteBuffer Key(uint32_t value) { return ByteBuffer(&value, sizeof value); }

// Results of SetNumber are dropped here, so messages are built while no allocation failure is
// armed.
ServiceMessage Message(std::vector<uint32_t> values) {
  ServiceMessage m(static_cast<uint32_t>(values.size()));
  for (uint32_t i = 0; i < values.size(); ++i) m.SetNumber(i, values[i]);
  return m;
}

TEST(ServiceMessage, FieldsOutOfRange) {
  ServiceMessage m(2);
  // Two fields mean indexes 0 and 1; index 2 is the first one past the end.
  EXPECT_EQ(m.SetField(2, Key(1)), 0);
  EXPECT_EQ(m.GetField(2).Data(), nullptr);
  EXPECT_EQ(m.SetNumber(1, 7), 1);
  EXPECT_EQ(m.GetNumber(1), 7u);
  EXPECT_EQ(m.GetNumber(0), 0u);  // an unset field reads as 0
  int target = 0;
  EXPECT_EQ(m.SetPointer(0, &target), 1);
  // A pointer field is as wide as a pointer, so on a 64-bit build it takes eight bytes where a
  // number takes four.
  EXPECT_EQ(m.GetField(0).Length(), sizeof(void*));
  EXPECT_EQ(m.GetPointer(0), &target);
}

// A message of n fields, field i of i + 1 bytes, so that both short fields
// and fields longer than a buffer holds inside itself are there once n
// passes that length.
ServiceMessage Graded(uint32_t n) {
  ServiceMessage m(n);
  std::string bytes;
  for (uint32_t i = 0; i < n; ++i) {
    bytes.push_back(static_cast<char>('a' + i));
    EXPECT_EQ(m.SetField(i, ByteBuffer(bytes.data(), i + 1)), 1);
  }
  return m;
}

bool SameFields(const ServiceMessage& a, const ServiceMessage& b) {
  if (a.FieldCount() != b.FieldCount()) return false;
  for (uint32_t i = 0; i < a.FieldCount(); ++i) {
    if (!a.PeekField(i)->Equals(*b.PeekField(i))) return false;
  }
  return true;
}

// Both sides of the number of fields a message holds inside itself, with
// long fields among them once there are more than a buffer holds inside.
constexpr uint32_t kFieldCounts[] = {1, ServiceMessage::kInlineFields,
                                     ServiceMessage::kInlineFields + 1,
                                     ByteBuffer::kInlineCapacity + 3};

TEST(ServiceMessage, CopiesAndMovesKeepEveryField) {
  for (const uint32_t n : kFieldCounts) {
    for (const uint32_t into : kFieldCounts) {
      SCOPED_TRACE(std::to_string(n) + " fields into " + std::to_string(into));
      const ServiceMessage original = Graded(n);
      ServiceMessage copy = Graded(into);
      copy = original;
      EXPECT_TRUE(SameFields(copy, original));
      ASSERT_EQ(copy.SetNumber(0, 99), 1);
      EXPECT_EQ(original.PeekField(0)->Length(), 1u);  // deep

      ServiceMessage source(original);
      ServiceMessage moved = Graded(into);
      moved = static_cast<ServiceMessage&&>(source);
      EXPECT_TRUE(SameFields(moved, original));
      EXPECT_EQ(source.FieldCount(), 0u);
      EXPECT_EQ(source.PeekField(0), nullptr);
      const ServiceMessage constructed(static_cast<ServiceMessage&&>(moved));
      EXPECT_TRUE(SameFields(constructed, original));
      EXPECT_EQ(moved.FieldCount(), 0u);
    }
  }
}

// Whatever allocation fails, a copy is whole or the empty message; a copy of
// a message whose fields are all held inside it needs none.
TEST(ServiceMessage, FailedCopyIsTheEmptyMessage) {
  for (const uint32_t n : kFieldCounts) {
    const ServiceMessage source = Graded(n);
    for (long skip = 0;; ++skip) {
      SCOPED_TRACE(std::to_string(n) + " fields, allocation " + std::to_string(skip) + " fails");
      FailAllocationAfter(skip);
      ServiceMessage copy(source);
      const bool whole = AllocationFailurePending();
      FailAllocationAfter(-1);
      if (whole) {
        EXPECT_TRUE(SameFields(copy, source));
        EXPECT_EQ(skip == 0, n <= ServiceMessage::kInlineFields);
        break;
      }
      EXPECT_EQ(copy.FieldCount(), 0u);
      ASSERT_LT(skip, 20);
    }
  }
  ServiceMessage same = Message({1, 2, 3});
  const ServiceMessage& alias = same;
  same = alias;
  EXPECT_EQ(same.GetNumber(2), 3u);

  FailAllocationAfter(0);
  const ServiceMessage large(ServiceMessage::kInlineFields + 1);
  FailAllocationAfter(-1);
  EXPECT_EQ(large.FieldCount(), 0u);
}

// A setter that loses its allocation says so: it never answers 1 for a field
// that does not hold the value asked for.
TEST(ServiceMessage, SettersReportAFieldTheyCouldNotStore) {
  int target = 0;
  const struct {
    const char* name;
    std::function<int(ServiceMessage&)> set;
    std::function<bool(const ServiceMessage&)> holds;
  } setters[] = {
      {"SetNumber", [](ServiceMessage& m) { return m.SetNumber(1, 0xA1B2C3D4u); },
       [](const ServiceMessage& m) { return m.GetNumber(1) == 0xA1B2C3D4u; }},
      {"SetPointer", [&](ServiceMessage& m) { return m.SetPointer(1, &target); },
       [&](const ServiceMessage& m) { return m.GetPointer(1) == &target; }},
  };
  for (const auto& setter : setters) {
    // Into an empty field, and over a field of another length.
    for (bool filledBefore : {false, true}) {
      for (long skip = 0;; ++skip) {
        SCOPED_TRACE(std::string(setter.name) + (filledBefore ? " over 2 bytes" : " into empty") +
                     ", allocation " + std::to_string(skip) + " fails");
        ServiceMessage m(2);
        if (filledBefore) {
          ASSERT_EQ(m.SetField(1, ByteBuffer("ab", 2)), 1);
        }
        // Lets skip allocations succeed and fails the next one. Raising skip from 0 hits each
        // allocation of the setter in turn, until one run finishes with the failure still unused.
        FailAllocationAfter(skip);
        const int stored = setter.set(m);
        // Must be read before the reset below, which clears the pending failure.
        const bool untouched = AllocationFailurePending();
        FailAllocationAfter(-1);
        EXPECT_EQ(stored == 1, setter.holds(m));
        if (stored == 0) {
          // After a failed set the field reads as 0 and null, also where it held two bytes before.
          EXPECT_EQ(m.GetNumber(1), 0u);
          EXPECT_EQ(m.GetPointer(1), nullptr);
        }
        if (untouched) {
          EXPECT_EQ(stored, 1);
          break;
        }
        EXPECT_EQ(stored, 0);
        ASSERT_LT(skip, 10);
      }
    }
  }
}

// Each byte is weighted by its position counted from 1, and the sum is taken modulo 1999. For 'a',
// 'b' that is 97 + 2 * 98 = 293; four 0xFF bytes give 255 * (1 + 2 + 3 + 4) = 2550, less 1999 is
// 551. Bytes count as unsigned, and an empty key lands in bucket 0.
TEST(MessageQueue, Buckets) {
  const struct {
    std::vector<uint8_t> key;
    uint32_t bucket;
  } cases[] = {
      {{0x01, 0x00, 0x00, 0x00}, 1},
      {{'a', 'b'}, 293},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 551},
      {{}, 0},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, 8},  // an 8-byte address
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}, 2040 % 1999},
  };
  for (const auto& c : cases) {
    ByteBuffer key(c.key.data(), static_cast<uint32_t>(c.key.size()));
    EXPECT_EQ(MessageQueue::Bucket(key), c.bucket);
  }
}

class MessageQueueTest : public ::testing::Test {
 protected:
  // Three key fields: indexes 0 to 2 can be searched. Each test starts with a fresh table.
  MessageQueue table{3};
};

TEST_F(MessageQueueTest, ShortMessageIsIndexedUnderAnEmptyField) {
  ASSERT_EQ(table.Ready(), 1);
  ASSERT_EQ(table.Insert(Message({5, 6})), 1);
  // The message has no field 2, so an empty key finds it there; it comes back with its own two
  // fields, not padded to three.
  ServiceMessage found = table.Find(2, ByteBuffer());
  ASSERT_EQ(found.FieldCount(), 2u);
  EXPECT_EQ(found.GetNumber(0), 5u);
}

TEST_F(MessageQueueTest, IndexAtOrAboveKeyCountFindsNothing) {
  table.Insert(Message({1, 2, 3, 4}));
  // Field 3 does hold 4, but only the first three fields are indexed, so neither call may match
  // it.
  EXPECT_EQ(table.Find(3, Key(4)).FieldCount(), 0u);
  EXPECT_EQ(table.Remove(3, Key(4)).FieldCount(), 0u);
  EXPECT_EQ(table.Count(), 1u);
}

TEST_F(MessageQueueTest, FindAndRemoveByEachField) {
  table.Insert(Message({1, 9, 100}));
  table.Insert(Message({2, 9, 200}));
  EXPECT_EQ(table.Find(1, Key(9)).GetNumber(0), 1u);  // the earliest of equal keys
  EXPECT_EQ(table.Find(2, Key(200)).GetNumber(0), 2u);
  EXPECT_EQ(table.Remove(0, Key(1)).GetNumber(2), 100u);
  EXPECT_EQ(table.Count(), 1u);
  // With the first message gone, the key both shared now leads to the second. A removal that left
  // the other field indexes alone would still find the first.
  EXPECT_EQ(table.Find(1, Key(9)).GetNumber(0), 2u);
  EXPECT_EQ(table.Remove(0, Key(77)).FieldCount(), 0u);
  EXPECT_EQ(table.Count(), 1u);
}

TEST_F(MessageQueueTest, CopiesInAndOut) {
  ServiceMessage original = Message({1, 2, 3});
  table.Insert(original);
  // Changing the caller's message after Insert, or a found one below, must not reach the stored
  // message, whose keys would then no longer match its fields.
  original.SetNumber(1, 99);
  ServiceMessage found = table.Find(0, Key(1));
  EXPECT_EQ(found.GetNumber(1), 2u);
  found.SetNumber(1, 98);
  EXPECT_EQ(table.Find(0, Key(1)).GetNumber(1), 2u);
}

TEST_F(MessageQueueTest, KeysInOneBucketStayApart) {
  // Byte sums b0 + 2*b1 of 10 each: 0x0A, 0x0108, 0x0206, 0x0500.
  const std::vector<uint32_t> keys = {0x0A, 0x0108, 0x0206, 0x0500};
  for (uint32_t k : keys) ASSERT_EQ(MessageQueue::Bucket(Key(k)), 10u);
  for (uint32_t k : keys) table.Insert(Message({k, k + 1, k + 2}));
  // Takes out the third of four entries sharing a bucket; the others must stay reachable, and the
  // full key, not the bucket, must decide the match.
  EXPECT_EQ(table.Remove(0, Key(keys[2])).GetNumber(1), keys[2] + 1);
  for (uint32_t k : {keys[0], keys[1], keys[3]})
    EXPECT_EQ(table.Find(0, Key(k)).GetNumber(2), k + 2);
  EXPECT_EQ(table.Find(0, Key(keys[2])).FieldCount(), 0u);
}

TEST_F(MessageQueueTest, TakeAllDrainsInArrivalOrder) {
  std::unique_ptr<ServiceMessage[]> taken;
  EXPECT_EQ(table.TakeAll(&taken), 0u);
  EXPECT_EQ(taken, nullptr);

  const uint32_t ids[] = {40, 3, 2000, 1, 17};
  for (uint32_t id : ids) table.Insert(Message({id, 0, 0}));
  table.Remove(0, Key(3));
  // Sorting by key or by bucket would give 1, 17, 40, 2000, so the expected list can only come
  // from arrival order, with the removed 3 left out.
  ASSERT_EQ(table.TakeAll(&taken), 4u);
  const uint32_t expected[] = {40, 2000, 1, 17};
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(taken[i].GetNumber(0), expected[i]);
  EXPECT_EQ(table.Count(), 0u);
  EXPECT_EQ(table.Find(0, Key(40)).FieldCount(), 0u);
  EXPECT_EQ(table.Find(1, Key(0)).FieldCount(), 0u);
}

// One at a time, oldest first, even when no allocation can succeed.
TEST_F(MessageQueueTest, TakeOldestDrainsInArrivalOrderWithoutMemory) {
  EXPECT_EQ(table.TakeOldest().FieldCount(), 0u);
  const uint32_t ids[] = {40, 3, 2000, 1};
  for (uint32_t id : ids) table.Insert(Message({id, 0, 0}));
  table.Remove(0, Key(3));
  std::vector<uint32_t> drained;
  for (;;) {
    // Even the first allocation would fail, so the message has to be handed out without a copy; a
    // failed copy would be empty, end the loop early and leave drained short.
    FailAllocationAfter(0);
    const ServiceMessage oldest = table.TakeOldest();
    FailAllocationAfter(-1);
    if (oldest.FieldCount() == 0) break;
    drained.push_back(oldest.GetNumber(0));
  }
  EXPECT_EQ(drained, (std::vector<uint32_t>{40, 2000, 1}));
  EXPECT_EQ(table.Count(), 0u);
  EXPECT_EQ(table.Find(1, Key(0)).FieldCount(), 0u);
}

// Whatever allocation fails, Insert either stores a findable message or
// leaves the table exactly as it was.
TEST_F(MessageQueueTest, FailedInsertLeavesTheTableUnchanged) {
  table.Insert(Message({1, 2, 3}));
  // Shares fields 1 and 2 with the stored message, so an insert undone halfway would show up in
  // lookups that must still find the first one.
  const ServiceMessage second = Message({7, 2, 3});
  for (long skip = 0;; ++skip) {
    FailAllocationAfter(skip);
    const int inserted = table.Insert(second);
    FailAllocationAfter(-1);
    if (inserted) {
      // Success at skip 0 would mean that Insert never met the failure and the loop had tested
      // nothing.
      EXPECT_GT(skip, 0);
      EXPECT_EQ(table.Count(), 2u);
      break;
    }
    EXPECT_EQ(table.Count(), 1u) << skip;
    EXPECT_EQ(table.Find(0, Key(7)).FieldCount(), 0u) << skip;
    EXPECT_EQ(table.Find(1, Key(2)).GetNumber(0), 1u) << skip;
    ASSERT_LT(skip, 50);
  }
  std::unique_ptr<ServiceMessage[]> taken;
  ASSERT_EQ(table.TakeAll(&taken), 2u);
  EXPECT_EQ(taken[1].GetNumber(0), 7u);
}

// An insert that takes the message over, without a copy, fails just as
// cleanly at every allocation, also in a table with more indexed fields than
// a message keeps its nodes for in place.
TEST(MessageQueueMoveInsert, FailedInsertLeavesTheTableUnchanged) {
  for (const uint32_t keys : {3u, 6u}) {
    MessageQueue table(keys);
    ASSERT_EQ(table.Ready(), 1);
    ASSERT_EQ(table.Insert(Message({1, 2, 3, 4, 5, 6})), 1);
    for (long skip = 0;; ++skip) {
      ServiceMessage second = Message({7, 2, 3, 4, 5, 8});
      FailAllocationAfter(skip);
      const int inserted = table.Insert(static_cast<ServiceMessage&&>(second));
      FailAllocationAfter(-1);
      if (inserted) {
        EXPECT_EQ(table.Count(), 2u) << keys;
        EXPECT_EQ(table.Find(0, Key(7)).GetNumber(5), 8u) << keys;
        EXPECT_EQ(table.Remove(keys - 1, Key(keys == 6 ? 8 : 3)).GetNumber(0), keys == 6 ? 7u : 1u)
            << keys;
        break;
      }
      EXPECT_EQ(table.Count(), 1u) << keys << " " << skip;
      EXPECT_EQ(table.Find(0, Key(7)).FieldCount(), 0u) << keys << " " << skip;
      ASSERT_LT(skip, 50);
    }
    EXPECT_EQ(table.Count(), 1u) << keys;
  }
}

TEST(MessageQueueBuild, FailedBuildIsVisibleAndRefusesWork) {
  for (long skip = 0; skip < 5; ++skip) {
    FailAllocationAfter(skip);
    MessageQueue table(3);
    FailAllocationAfter(-1);
    // A table that is ready was built before the failure came due, so it has nothing to refuse.
    if (table.Ready()) continue;  // this allocation was not part of the build
    EXPECT_EQ(table.Insert(Message({1, 2, 3})), 0);
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_EQ(table.Find(0, Key(1)).FieldCount(), 0u);
  }
  // The loop above could pass by skipping each round; this case requires the build to depend on
  // its very first allocation.
  FailAllocationAfter(0);
  MessageQueue table(3);
  EXPECT_EQ(table.Ready(), 0);
}

TEST(MessageQueueThreads, ConcurrentWorkersEachFindAndRemoveTheirOwn) {
  MessageQueue table(4);
  constexpr uint32_t kThreads = 8;
  constexpr uint32_t kRounds = 500;
  std::vector<std::thread> workers;
  for (uint32_t t = 0; t < kThreads; ++t) {
    workers.emplace_back([&table, t] {
      for (uint32_t r = 0; r < kRounds; ++r) {
        // Ids are unique across threads: thread 0 uses 1 to 500, thread 1 uses 501 to 1000, and so
        // on up to 4000. Field 3 is 0 in each message, so all threads also work on one shared key.
        const uint32_t id = t * kRounds + r + 1;
        ASSERT_EQ(table.Insert(Message({id, t, r, 0})), 1);
        ASSERT_EQ(table.Find(0, Key(id)).GetNumber(2), r);
        ASSERT_EQ(table.Remove(0, Key(id)).GetNumber(1), t);
      }
    });
  }
  for (auto& w : workers) w.join();
  // Each round removes what it inserted, so anything left means an update was lost between
  // threads.
  EXPECT_EQ(table.Count(), 0u);
}

}  // namespace
}  // namespace pcs

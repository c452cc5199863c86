#include "pcs/common/byte_buffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "pcs/common/allocation.h"

namespace pcs {
namespace {

constexpr uint32_t kInline = ByteBuffer::kInlineCapacity;

// Lengths on both sides of where the content leaves the buffer for the heap.
constexpr uint32_t kLengths[] = {0, 1, kInline, kInline + 1, 64};

// Null data reads as an empty string here, so tests that care about the null state check Data()
// themselves.
std::string Bytes(const ByteBuffer& b) {
  return b.Data() == nullptr ? std::string()
                             : std::string(reinterpret_cast<char*>(b.Data()), b.Length());
}

// n distinct bytes, different for each seed, so that a copy of the wrong
// source or a content left behind shows.
std::string Pattern(uint32_t n, char seed) {
  std::string s;
  for (uint32_t i = 0; i < n; ++i) s.push_back(static_cast<char>(static_cast<uint32_t>(seed) + i));
  return s;
}

// Runs check for every pair of lengths, from one side of the boundary to
// either.
void ForEachPair(const std::function<void(uint32_t, uint32_t)>& check) {
  for (const uint32_t from : kLengths) {
    for (const uint32_t to : kLengths) {
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      check(from, to);
    }
  }
}

ByteBuffer Make(const std::string& s) {
  return ByteBuffer(s.data(), static_cast<uint32_t>(s.size()));
}

void ExpectNull(const ByteBuffer& b) {
  EXPECT_EQ(b.Length(), 0u);
  EXPECT_EQ(b.Data(), nullptr);
}

TEST(ByteBuffer, ShortContentsNeedNoMemory) {
  for (const uint32_t n : kLengths) {
    SCOPED_TRACE(n);
    const std::string content = Pattern(n, 'a');
    FailAllocationAfter(0);
    const ByteBuffer made = Make(content);
    if (n <= kInline) {
      EXPECT_EQ(Bytes(made), content);
      EXPECT_EQ(AllocationFailurePending(), 1);  // nothing asked for memory
      EXPECT_EQ(made.Data() == nullptr, n == 0);
    } else {
      ExpectNull(made);
      EXPECT_EQ(AllocationFailurePending(), 0);
    }
    FailAllocationAfter(-1);
    EXPECT_EQ(Bytes(Make(content)), content);
  }
  ExpectNull(ByteBuffer(nullptr, 3));
}

TEST(ByteBuffer, SetSize) {
  ForEachPair([](uint32_t from, uint32_t to) {
    const std::string old = Pattern(from, 'a');
    ByteBuffer b = Make(old);
    ASSERT_EQ(b.SetSize(to), 1);
    // Only the same length keeps the content; any other is all zero.
    EXPECT_EQ(Bytes(b), to == from ? old : std::string(to, '\0'));
    EXPECT_EQ(b.Data() == nullptr, to == 0);
    if (to > 0) b.Data()[to - 1] = 'z';  // the whole length is the buffer's

    ByteBuffer failing = Make(old);
    FailAllocationAfter(0);
    const int grown = failing.SetSize(to);
    FailAllocationAfter(-1);
    if (to == from || to <= kInline) {
      EXPECT_EQ(grown, 1);
      EXPECT_EQ(failing.Length(), to);
    } else {
      EXPECT_EQ(grown, 0);
      ExpectNull(failing);
    }
  });
}

TEST(ByteBuffer, Equals) {
  const struct {
    std::string a;
    std::string b;
    int equal;
  } cases[] = {
      {"ab", "abc", 0},
      {"abc", "abc", 1},
      {"abc", "abd", 0},
      {std::string("\0\0", 2), std::string("\0\0", 2), 1},
      {"", "", 1},
      {"abcdefghij", "abcdefghij", 1},
      {"abcdefghij", "abcdefghiJ", 0},
      {"abcdefgh", "abcdefghi", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Make(c.a).Equals(Make(c.b)), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_EQ(ByteBuffer().Equals(ByteBuffer("", 0)), 1);
}

// Every way of giving one buffer's content to another, for every pair of
// lengths across the boundary, into a target that already holds something.
TEST(ByteBuffer, CopiesAndMovesAcrossTheBoundary) {
  ForEachPair([](uint32_t from, uint32_t into) {
    const std::string content = Pattern(from, 'a');

    ByteBuffer source = Make(content);
    ByteBuffer assigned = Make(Pattern(into, 'A'));
    assigned = source;
    EXPECT_EQ(Bytes(assigned), content);
    if (from > 0) {
      EXPECT_NE(assigned.Data(), source.Data());
      assigned.Data()[0] = '!';
      EXPECT_EQ(Bytes(source), content);  // deep: the source is untouched
    }

    ByteBuffer moved = Make(Pattern(into, 'A'));
    moved = std::move(source);
    EXPECT_EQ(Bytes(moved), content);
    ExpectNull(source);  // the moved-from state is the null state

    ByteBuffer constructed(std::move(moved));
    EXPECT_EQ(Bytes(constructed), content);
    ExpectNull(moved);
    const ByteBuffer copied(constructed);
    EXPECT_EQ(Bytes(copied), content);
    EXPECT_EQ(Bytes(constructed), content);
  });
}

TEST(ByteBuffer, SelfAssignmentKeepsTheContent) {
  for (const uint32_t n : kLengths) {
    SCOPED_TRACE(n);
    const std::string content = Pattern(n, 'a');
    ByteBuffer b = Make(content);
    const ByteBuffer& alias = b;
    b = alias;
    EXPECT_EQ(Bytes(b), content);
    ByteBuffer& same = b;
    b = std::move(same);
    EXPECT_EQ(Bytes(b), content);
  }
}

TEST(ByteBuffer, FailedCopyGivesTheNullState) {
  const ByteBuffer source = Make(Pattern(kInline + 1, 'a'));
  FailAllocationAfter(0);
  const ByteBuffer copy(source);
  ExpectNull(copy);

  ByteBuffer target("old!", 4);
  FailAllocationAfter(0);
  target = source;
  ExpectNull(target);
  FailAllocationAfter(-1);
}

}  // namespace
}  // namespace pcs

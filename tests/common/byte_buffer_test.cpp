/*
 * Checks ByteBuffer's sizing, comparison, copying and behaviour when memory runs out.
 * FailAllocationAfter(0) is called right before the operation under test, so that operation's
 * allocation is the one that fails. The null state, length 0 with a null Data(), is the expected
 * result both of a failure and of a size of zero.
 */
#include "pcs/common/byte_buffer.h"

#include <gtest/gtest.h>

#include <string>

#include "pcs/common/allocation.h"

namespace pcs {
namespace {

// Null data reads as an empty string here, so tests that care about the null state check Data()
// themselves.
std::string Bytes(const ByteBuffer& b) {
  return b.Data() == nullptr ? std::string()
                             : std::string(reinterpret_cast<char*>(b.Data()), b.Length());
}

TEST(ByteBuffer, SetSize) {
  ByteBuffer four("abcd", 4);
  EXPECT_EQ(four.SetSize(4), 1);
  EXPECT_EQ(Bytes(four), "abcd");  // same length keeps the content

  ByteBuffer three("abc", 3);
  // A new length does not carry old bytes over: "abc" grown to 4 becomes four zero bytes.
  EXPECT_EQ(three.SetSize(4), 1);
  EXPECT_EQ(Bytes(three), std::string(4, '\0'));

  EXPECT_EQ(three.SetSize(0), 1);
  EXPECT_EQ(three.Length(), 0u);
  EXPECT_EQ(three.Data(), nullptr);

  FailAllocationAfter(0);
  // On failure the old "abcd" is gone too.
  EXPECT_EQ(four.SetSize(8), 0);
  EXPECT_EQ(four.Length(), 0u);
  EXPECT_EQ(four.Data(), nullptr);
}

TEST(ByteBuffer, Equals) {
  const struct {
    std::string a;
    std::string b;
    int equal;
  } cases[] = {
      {"ab", "abc", 0},  {"abc", "abc", 1},
      {"abc", "abd", 0}, {std::string("\0\0", 2), std::string("\0\0", 2), 1},
      {"", "", 1},
  };
  for (const auto& c : cases) {
    ByteBuffer a(c.a.data(), static_cast<uint32_t>(c.a.size()));
    ByteBuffer b(c.b.data(), static_cast<uint32_t>(c.b.size()));
    EXPECT_EQ(a.Equals(b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_EQ(ByteBuffer().Equals(ByteBuffer("", 0)), 1);
}

TEST(ByteBuffer, CopiesAreDeep) {
  ByteBuffer original("xyz", 3);
  ByteBuffer copy(original);
  copy.Data()[0] = 'X';
  EXPECT_EQ(Bytes(original), "xyz");
  ByteBuffer assigned;
  assigned = original;
  EXPECT_NE(assigned.Data(), original.Data());
  EXPECT_EQ(Bytes(assigned), "xyz");
  const ByteBuffer& alias = assigned;
  // Assigning a buffer to itself must not release the bytes it is about to copy.
  assigned = alias;
  EXPECT_EQ(Bytes(assigned), "xyz");
}

TEST(ByteBuffer, FailedAllocationGivesTheNullState) {
  const ByteBuffer source("abc", 3);
  FailAllocationAfter(0);
  ByteBuffer copy(source);
  EXPECT_EQ(copy.Length(), 0u);
  EXPECT_EQ(copy.Data(), nullptr);

  ByteBuffer target("old!", 4);
  FailAllocationAfter(0);
  target = source;
  EXPECT_EQ(target.Length(), 0u);
  EXPECT_EQ(target.Data(), nullptr);
  EXPECT_EQ(ByteBuffer(nullptr, 3).Length(), 0u);
  FailAllocationAfter(-1);
}

}  // namespace
}  // namespace pcs

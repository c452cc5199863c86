#include "pcs/common/byte_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <string>

#include "pcs/common/allocation.h"

namespace pcs {
namespace {

bool IsNull(const ByteString& s) { return s.Length() == 0 && s.Text() == nullptr; }

// The whole buffer, terminator included, as the string holds it.
std::string Bytes(const ByteString& s) { return std::string(s.Text(), s.Length() + 1); }

// The forced failure is used up by the constructor, so allocations the caller makes afterwards
// succeed.
ByteString NullString() {
  FailAllocationAfter(0);
  ByteString s("lost");
  return s;
}

TEST(ByteString, BuildsFromPointerAndCount) {
  // A null pointer with a nonzero count gives the null state, but with a count of 0 it gives a
  // real empty text.
  EXPECT_TRUE(IsNull(ByteString(nullptr, 5)));
  ByteString empty(nullptr, 0);
  ASSERT_NE(empty.Text(), nullptr);
  EXPECT_EQ(Bytes(empty), std::string(1, '\0'));

  const char bytes[] = {'a', '\0', 'b', '\0', 'c'};
  ByteString s(bytes, 5);
  EXPECT_EQ(s.Length(), 5u);
  // Five counted bytes plus the terminator make six.
  EXPECT_EQ(Bytes(s), std::string("a\0b\0c\0", 6));
  EXPECT_STREQ(s.Text(), "a");
  // Joining reads its operand only up to the first NUL, so the five bytes contribute just "a" and
  // the result has length 2.
  EXPECT_STREQ((s + "x").Text(), "ax");
  EXPECT_EQ((s + "x").Length(), 2u);
}

TEST(ByteString, NullTextReadsAsEmpty) {
  EXPECT_STREQ(ByteString(static_cast<const char*>(nullptr)).Text(), "");
  ByteString s("abc");
  s = static_cast<const char*>(nullptr);
  EXPECT_STREQ(s.Text(), "");
}

TEST(ByteString, NullStateReadsAsEmptyText) {
  const ByteString null = NullString();
  ASSERT_TRUE(IsNull(null));

  ByteString copy(null);
  // EXPECT_STREQ tells a null pointer from "", so this proves that copying the null state yields a
  // real empty text.
  EXPECT_STREQ(copy.Text(), "");
  ByteString assigned("x");
  assigned = null;
  EXPECT_STREQ(assigned.Text(), "");
  EXPECT_STREQ(null.Trim(" ").Text(), "");
  EXPECT_EQ(null.EqualsNoCase(ByteString("")), 1);
  EXPECT_EQ(ByteString("").EqualsNoCase(null), 1);
  EXPECT_EQ(null.EqualsNoCase(ByteString("a")), 0);
  EXPECT_STREQ((null + "a").Text(), "a");
  EXPECT_STREQ((ByteString("a") + null).Text(), "a");
  EXPECT_STREQ(("a" + null).Text(), "a");
}

TEST(ByteString, EqualsNoCase) {
  const struct {
    const char* a;
    const char* b;
    int equal;
  } cases[] = {
      {"Content-Length", "content-length", 1},
      {"abc", "abd", 0},
      {"abc", "abcd", 0},
      {"", "", 1},
      {"SERVER", "server", 1},
      {"a\xC4", "A\xE4", 0},  // only ASCII letters fold
      {"[", "{", 0},          // 0x5B and 0x7B differ by the case bit but are no letters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ByteString(c.a).EqualsNoCase(ByteString(c.b)), c.equal) << c.a << " / " << c.b;
  }
  const char withNul[] = {'a', 'b', '\0', 'x'};
  // Comparison ends at the first NUL: lengths 4 and 2 still compare equal.
  EXPECT_EQ(ByteString(withNul, 4).EqualsNoCase(ByteString("AB")), 1);
}

TEST(ByteString, Trim) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {" \t \t", ""}, {"  a b\t", "a b"}, {"abc", "abc"}, {"", ""}, {"\tx", "x"}, {"x ", "x"},
  };
  for (const auto& c : cases) {
    ByteString trimmed = ByteString(c.text).Trim(" \t");
    EXPECT_STREQ(trimmed.Text(), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(trimmed.Length(), std::strlen(c.expected));
  }
  const ByteString original(" a ");
  (void)original.Trim(" ");
  EXPECT_STREQ(original.Text(), " a ");
  const char withNul[] = {' ', 'a', ' ', '\0', 'b'};
  // Trim also works on the text before the first NUL, so the "b" is dropped and the space before
  // the NUL counts as trailing.
  EXPECT_STREQ(ByteString(withNul, 5).Trim(" ").Text(), "a");
}

TEST(ByteString, Concatenations) {
  const ByteString left("ab");
  EXPECT_STREQ((left + "cd").Text(), "abcd");
  EXPECT_STREQ((left + ByteString("cd")).Text(), "abcd");
  EXPECT_STREQ(("cd" + left).Text(), "cdab");
  EXPECT_STREQ((left + static_cast<const char*>(nullptr)).Text(), "ab");
  EXPECT_STREQ((static_cast<const char*>(nullptr) + left).Text(), "ab");
  EXPECT_EQ((left + "cd").Length(), 4u);
  EXPECT_STREQ(left.Text(), "ab");
}

TEST(ByteString, SelfAssignmentKeepsTheText) {
  ByteString s("same");
  const ByteString& alias = s;
  s = alias;
  EXPECT_STREQ(s.Text(), "same");
  // The source lies in the buffer being replaced, so its characters must be copied before that
  // buffer is released.
  s = s.Text() + 1;  // a text inside the string's own buffer
  EXPECT_STREQ(s.Text(), "ame");
}

// The empty string needs no memory, however it is made, and stays a string
// that can be copied, filled and emptied again.
TEST(ByteString, EmptyStringNeedsNoMemory) {
  const ByteString source("abc");
  const ByteString empty;
  const std::function<ByteString()> makes[] = {
      [] { return ByteString(); },
      [] { return ByteString(""); },
      [] { return ByteString(nullptr, 0); },
      [] { return ByteString("xyz", 0); },
      [&empty] { return ByteString(empty); },
      [&source] { return source.Trim("abc"); },
      [] { return ByteString() + ""; },
  };
  for (size_t i = 0; i < std::size(makes); ++i) {
    FailAllocationAfter(0);
    ByteString made = makes[i]();
    const bool pending = AllocationFailurePending() != 0;
    FailAllocationAfter(-1);
    EXPECT_TRUE(pending) << i;
    ASSERT_NE(made.Text(), nullptr) << i;
    EXPECT_EQ(made.Length(), 0u) << i;
    EXPECT_STREQ(made.Text(), "") << i;
    made = source;
    EXPECT_STREQ(made.Text(), "abc") << i;
    made = "";
    EXPECT_STREQ(made.Text(), "") << i;
  }
}

TEST(ByteString, FailedAllocationLeavesTheDocumentedState) {
  const ByteString source("abc");
  FailAllocationAfter(0);
  EXPECT_TRUE(IsNull(ByteString(source)));
  FailAllocationAfter(0);
  EXPECT_TRUE(IsNull(ByteString("abc", 3)));
  // Built before the failure is armed, so that only the assignment meets it; "old" does not
  // survive.
  ByteString target("old");
  FailAllocationAfter(0);
  target = source;
  EXPECT_TRUE(IsNull(target));
  FailAllocationAfter(0);
  target = "new";
  EXPECT_TRUE(IsNull(target));

  FailAllocationAfter(0);
  ByteString joined = source + "def";
  EXPECT_EQ(joined.Length(), 0u);
  EXPECT_STREQ(joined.Text(), "");  // the empty string, not the null state
  FailAllocationAfter(-1);
}

}  // namespace
}  // namespace pcs

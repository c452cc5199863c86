/*
 * Tests the byte layout and the bookkeeping of TaggedData, which collects named values and joins
 * them into one block. A field is a four-byte length and the name, then a four-byte length and the
 * value. Add takes or refuses a field, Size tells the length of the block, and Bytes assembles it.
 * Expected bytes come from literals or from the helper Field, and BodyOf turns the assembled block
 * into a string to compare with them.
 */
#include "pcs/wire/tagged_data.h"

#include <gtest/gtest.h>

#include <string>

#include "pcs/common/allocation.h"

namespace pcs {
namespace {

std::string BodyOf(TaggedData& data) {
  // Bytes gives null when there are no fields or the assembly failed, and both become an empty
  // string here. Otherwise the length comes from Size, so zero bytes inside a value are kept.
  const uint8_t* bytes = data.Bytes();
  if (bytes == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes), data.Size());
}

// The encoding written out by hand, so that the test does not lean on the code.
std::string Field(const std::string& name, const std::string& value) {
  auto word = [](size_t n) {
    // Lowest byte first: 258 is 0x0102 and gives 02 01 00 00. The braces make a string of exactly
    // four characters, zeros included.
    return std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF),
                       static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 24 & 0xFF)};
  };
  return word(name.size()) + name + word(value.size()) + value;
}

TEST(TaggedData, NoFieldsHasNoBytes) {
  TaggedData data;
  EXPECT_EQ(data.Size(), 0u);
  EXPECT_EQ(data.Bytes(), nullptr);
}

TEST(TaggedData, TheRequestFieldsOnTheWire) {
  TaggedData data;
  ASSERT_EQ(data.Add("PCS_IsBehindProxy", "NO", 2), 1);
  ASSERT_EQ(data.Add("PCS_ServiceName", "Echo", 4), 1);
  ASSERT_EQ(data.Add("PCS_ServiceData", "hello", 5), 1);
  // The three fields take 27, 27 and 28 bytes. The first is 4 + 17 + 4 + 2.
  EXPECT_EQ(data.Size(), 82u);
  // The lengths are given because the literals hold zero bytes, at which a plain conversion would
  // stop. "Echo" stands in a literal of its own because its E and c are hex digits and would be
  // read as part of the \x00 before it.
  const std::string expected =
      std::string("\x11\x00\x00\x00PCS_IsBehindProxy\x02\x00\x00\x00NO", 27) +
      std::string(
          "\x0F\x00\x00\x00PCS_ServiceName\x04\x00\x00\x00"
          "Echo",
          27) +
      std::string("\x0F\x00\x00\x00PCS_ServiceData\x05\x00\x00\x00hello", 28);
  EXPECT_EQ(BodyOf(data), expected);
}

TEST(TaggedData, LengthsAreLittleEndianAndValuesCarryAnyBytes) {
  TaggedData data;
  // The value starts with a zero byte and ends with 0xFF, so a copy that stops at a zero or drops
  // the last byte is noticed.
  std::string value(258, '\0');
  value[1] = 'a';
  value[257] = '\xFF';
  ASSERT_EQ(data.Add("v", value.data(), static_cast<uint32_t>(value.size())), 1);
  const std::string body = BodyOf(data);
  ASSERT_EQ(body.size(), 8u + 1 + 258);
  // The value's length starts at byte 5, after four bytes of name length and the one-byte name.
  // The value itself starts at byte 9.
  EXPECT_EQ(body.substr(5, 4), std::string("\x02\x01\x00\x00", 4));
  EXPECT_EQ(body.substr(9), value);
}

TEST(TaggedData, NamesAreUniqueWithoutRegardToCase) {
  TaggedData data;
  ASSERT_EQ(data.Add("PCS_ServiceName", "Echo", 4), 1);
  EXPECT_EQ(data.Add("PCS_SERVICENAME", "x", 1), 0);
  EXPECT_EQ(data.Add("pcs_servicename", "x", 1), 0);
  EXPECT_EQ(data.Add("PCS_ServiceNam", "x", 1), 1);  // shorter: another name
  EXPECT_EQ(data.Add("PCS_ServiceNames", "x", 1), 1);
  // Only the two refused spellings are missing from the count. A refused Add leaves the fields as
  // they were.
  EXPECT_EQ(data.FieldCount(), 3u);
  // A null name is the empty name, and it too comes once.
  EXPECT_EQ(data.Add(nullptr, "x", 1), 1);
  EXPECT_EQ(data.Add("", "y", 1), 0);
}

TEST(TaggedData, AnEmptyValueIsEightBytesAndTheName) {
  TaggedData data;
  ASSERT_EQ(data.Add("empty", nullptr, 0), 1);
  EXPECT_EQ(BodyOf(data), Field("empty", ""));
  EXPECT_EQ(data.Add("bad", nullptr, 3), 0);  // a length without bytes
}

TEST(TaggedData, AddingAfterAssemblyAssemblesAgainInOrder) {
  TaggedData data;
  ASSERT_EQ(data.Add("a", "1", 1), 1);
  ASSERT_EQ(data.Add("b", "22", 2), 1);
  // Kept only to compare addresses: the same pointer later on means that the block was not built
  // again.
  const uint8_t* first = data.Bytes();
  ASSERT_NE(first, nullptr);
  // Nothing changed: no new assembly.
  EXPECT_EQ(data.Size(), Field("a", "1").size() + Field("b", "22").size());
  EXPECT_EQ(data.Bytes(), first);
  ASSERT_EQ(data.Add("c", "333", 3), 1);
  EXPECT_EQ(data.Add("B", "x", 1), 0);  // fields that were assembled are still known
  EXPECT_EQ(BodyOf(data), Field("a", "1") + Field("b", "22") + Field("c", "333"));
}

TEST(TaggedData, ClearDropsEverything) {
  TaggedData data;
  ASSERT_EQ(data.Add("a", "1", 1), 1);
  // Assembles the first field, so that Clear has both an assembled field and one added afterwards
  // to drop.
  data.Bytes();
  ASSERT_EQ(data.Add("b", "2", 1), 1);
  EXPECT_EQ(data.Clear(), 1);
  EXPECT_EQ(data.Size(), 0u);
  EXPECT_EQ(data.Bytes(), nullptr);
  EXPECT_EQ(data.Add("a", "9", 1), 1);
  EXPECT_EQ(BodyOf(data), Field("a", "9"));
}

TEST(TaggedData, MemoryRunningOut) {
  {
    SCOPED_TRACE("while adding");
    TaggedData data;
    ASSERT_EQ(data.Add("a", "1", 1), 1);
    for (long skip : {0L, 1L, 2L}) {  // the field's bytes, its record, its list node
      FailAllocationAfter(skip);
      EXPECT_EQ(data.Add("b", "2", 1), 0) << skip;
      FailAllocationAfter(-1);
      // After each failed Add the first field must still be there alone and assemble correctly,
      // which also lets the next pass start from the same state.
      EXPECT_EQ(data.FieldCount(), 1u);
      EXPECT_EQ(BodyOf(data), Field("a", "1"));
    }
  }
  {
    SCOPED_TRACE("while assembling");
    TaggedData data;
    ASSERT_EQ(data.Add("a", "1", 1), 1);
    FailAllocationAfter(0);
    EXPECT_EQ(data.Size(), Field("a", "1").size());  // the size is still told
    FailAllocationAfter(-1);
    // Armed afresh, so that the failure meets Bytes whether or not Size used up the first one.
    FailAllocationAfter(0);
    EXPECT_EQ(data.Bytes(), nullptr);
    FailAllocationAfter(-1);
    EXPECT_EQ(BodyOf(data), Field("a", "1"));  // a later assembly works
  }
}

}  // namespace
}  // namespace pcs

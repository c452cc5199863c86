#include "pcs/common/byte_string.h"

#include <cstring>
#include <limits>

#include "pcs/common/allocation.h"

namespace pcs {
namespace {

const char* AsText(const char* text) { return text != nullptr ? text : ""; }

// Changes only A to Z, whatever the locale: 'A' becomes 'a', other bytes pass through.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Lengths beyond 32 bits cannot be counted: such texts are treated as lost.
bool CountedLength(const char* text, uint32_t* length) {
  size_t n = std::strlen(text);
  // The top value is refused too, so that length + 1 for the terminator still fits in 32 bits.
  if (n >= std::numeric_limits<uint32_t>::max()) return false;
  *length = static_cast<uint32_t>(n);
  return true;
}

// Every empty string shares this one byte, so that an empty string, of which
// a request makes many, costs no allocation. Never written and never freed.
char sharedEmpty[1] = {'\0'};

}  // namespace

ByteString::ByteString() : data_(sharedEmpty) {}

ByteString::ByteString(const char* text) {
  uint32_t length = 0;
  if (text == nullptr || CountedLength(text, &length)) Assign(text, length);
}

ByteString::ByteString(const void* bytes, uint32_t count) {
  if (bytes == nullptr && count > 0) return;
  Assign(bytes, count);
}

ByteString::ByteString(const ByteString& other) { Assign(other.data_, other.length_); }

ByteString::ByteString(ByteString&& other) noexcept : length_(other.length_), data_(other.data_) {
  other.length_ = 0;
  other.data_ = nullptr;
}

ByteString::~ByteString() { Free(data_); }

void ByteString::Free(char* buffer) {
  if (buffer != sharedEmpty) delete[] buffer;
}

ByteString& ByteString::operator=(const ByteString& other) {
  if (this != &other) Assign(other.data_, other.length_);
  return *this;
}

ByteString& ByteString::operator=(ByteString&& other) noexcept {
  if (this == &other) return *this;
  Free(data_);
  length_ = other.length_;
  data_ = other.data_;
  other.length_ = 0;
  other.data_ = nullptr;
  return *this;
}

int AssignText(ByteString* copy, const char* text) {
  *copy = text;
  // A failed copy shows as length 0, which is also the right length for a null or empty text, so
  // those are ruled out first.
  return text == nullptr || text[0] == '\0' || copy->Length() != 0 ? 1 : 0;
}

ByteString& ByteString::operator=(const char* text) {
  uint32_t length = 0;
  if (text != nullptr && !CountedLength(text, &length)) {
    Free(data_);
    data_ = nullptr;
    length_ = 0;
    return *this;
  }
  Assign(text, length);
  return *this;
}

// The new buffer is made before the old one goes, so the source may lie
// inside this string's own buffer.
void ByteString::Assign(const void* bytes, uint32_t count) {
  char* fresh = count == 0 ? sharedEmpty : NewArray<char>(static_cast<size_t>(count) + 1);
  if (fresh != nullptr && bytes != nullptr && count > 0) std::memcpy(fresh, bytes, count);
  Free(data_);
  data_ = fresh;
  length_ = fresh != nullptr ? count : 0;
}

int ByteString::EqualsNoCase(const ByteString& other) const {
  const char* a = AsText(data_);
  const char* b = AsText(other.data_);
  for (;; ++a, ++b) {
    if (LowerAscii(*a) != LowerAscii(*b)) return 0;
    // Both bytes match here, so one NUL means that both texts end together.
    if (*a == '\0') return 1;
  }
}

ByteString ByteString::Trim(const char* set) const {
  const char* members = AsText(set);
  // strchr also finds the set's own terminator, so the scan must test for NUL itself. With a set
  // of one space, "  ab " starts at "ab " and n falls from 3 to 2, giving "ab".
  const char* start = AsText(data_);
  while (*start != '\0' && std::strchr(members, *start) != nullptr) ++start;
  size_t n = std::strlen(start);
  while (n > 0 && std::strchr(members, start[n - 1]) != nullptr) --n;
  return ByteString(start, static_cast<uint32_t>(n));
}

ByteString ByteString::Join(const char* left, const char* right) {
  left = AsText(left);
  right = AsText(right);
  const size_t leftLength = std::strlen(left);
  const size_t rightLength = std::strlen(right);
  const size_t total = leftLength + rightLength;
  if (total == 0 || total >= std::numeric_limits<uint32_t>::max()) return ByteString();
  char* buffer = NewArray<char>(total + 1);
  if (buffer == nullptr) return ByteString();
  std::memcpy(buffer, left, leftLength);
  std::memcpy(buffer + leftLength, right, rightLength);
  ByteString joined(Adopt{}, buffer, static_cast<uint32_t>(total));
  return joined;
}

ByteString ByteString::operator+(const char* text) const { return Join(data_, text); }

ByteString ByteString::operator+(const ByteString& other) const { return Join(data_, other.data_); }

ByteString operator+(const char* text, const ByteString& string) {
  return ByteString::Join(text, string.data_);
}

}  // namespace pcs

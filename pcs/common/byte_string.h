// pcs/common/byte_string.h
//
// Counted heap text that always ends in a NUL, sized exactly (length + 1
// bytes, zeroed before the content goes in). The content may hold NUL bytes
// when built from a pointer and a count; every text operation (comparison,
// trimming, concatenation) stops at the first NUL. A failed allocation leaves
// the null state, Length() 0 and Text() null, which every operation reads as
// empty text. Copies are deep and never share, but for the one byte of the
// empty string, which is never written; nothing throws.
#pragma once

#include <cstdint>

namespace pcs {

class ByteString {
 public:
  // The empty string: a single byte holding 0, shared by every empty
  // string, so that it needs no memory and cannot fail.
  ByteString();
  // Copies the text; null gives the empty string.
  explicit ByteString(const char* text);
  // Copies count bytes and adds the terminator. A null pointer gives the
  // empty string with count 0 and the null state (no allocation) above 0.
  ByteString(const void* bytes, uint32_t count);
  // A source in the null state gives the empty string.
  ByteString(const ByteString& other);
  ByteString(ByteString&& other) noexcept;
  ~ByteString();

  ByteString& operator=(const ByteString& other);
  ByteString& operator=(ByteString&& other) noexcept;
  // Copies the text; null reads as empty.
  ByteString& operator=(const char* text);

  // 1 when both texts, each up to its first NUL, are equal with ASCII letters
  // compared without regard to case.
  int EqualsNoCase(const ByteString& other) const;

  // A new string without the leading and trailing bytes found in `set`.
  ByteString Trim(const char* set) const;

  // This text followed by the other, each up to its first NUL. The empty
  // string when memory runs out. A null text adds nothing.
  ByteString operator+(const char* text) const;
  ByteString operator+(const ByteString& other) const;
  friend ByteString operator+(const char* text, const ByteString& string);

  uint32_t Length() const { return length_; }
  const char* Text() const { return data_; }

 private:
  struct Adopt {};
  // Takes over a zeroed buffer of length + 1 bytes that already holds the text.
  ByteString(Adopt, char* buffer, uint32_t length) : length_(length), data_(buffer) {}
  static ByteString Join(const char* left, const char* right);
  // Gives a buffer back, unless it is the shared empty one.
  static void Free(char* buffer);
  void Assign(const void* bytes, uint32_t count);

  uint32_t length_ = 0;
  char* data_ = nullptr;
};

// *copy = text, telling whether the copy holds it: 0 when memory ran out for
// a text that is not empty (the copy is then in the null state).
int AssignText(ByteString* copy, const char* text);

}  // namespace pcs

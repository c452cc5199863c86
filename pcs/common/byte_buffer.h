// pcs/common/byte_buffer.h
//
// Counted heap bytes with no terminator, sized exactly. Copies are deep and
// never share. A failed allocation leaves the null state: Length() 0, Data() null.
#pragma once

#include <cstdint>

namespace pcs {

class ByteBuffer {
 public:
  ByteBuffer() = default;  // the null state
  // Copies count bytes; a null pointer with a count above 0 gives the null state.
  ByteBuffer(const void* bytes, uint32_t count);
  ByteBuffer(const ByteBuffer& other);
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(const ByteBuffer& other);
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ~ByteBuffer();

  // Becomes n zero bytes; the old content is kept only when n is the current
  // length. 0 only when memory ran out (the null state follows).
  int SetSize(uint32_t n);

  // 1 when both hold the same number of bytes and the same bytes.
  int Equals(const ByteBuffer& other) const;

  uint32_t Length() const { return length_; }
  uint8_t* Data() const { return data_; }

 private:
  void Release();

  uint32_t length_ = 0;
  uint8_t* data_ = nullptr;
};

}  // namespace pcs

// pcs/common/byte_buffer.h
//
// Counted bytes with no terminator, sized exactly. Contents of up to
// kInlineCapacity bytes (a number, an address) live inside the buffer and
// need no allocation; longer ones are on the heap. Copies are deep and never
// share. A failed allocation leaves the null state: Length() 0, Data() null.
// Data() stays valid until the buffer changes, is moved or is moved into: a
// short content moves with the buffer, not with its address.
#pragma once

#include <cstdint>

namespace pcs {

class ByteBuffer {
 public:
  static constexpr uint32_t kInlineCapacity = 8;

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
  uint8_t* Data() const {
    if (length_ == 0) return nullptr;
    return length_ <= kInlineCapacity ? const_cast<uint8_t*>(storage_.bytes) : storage_.heap;
  }

 private:
  // Which member is in use follows from length_ alone.
  union Storage {
    uint8_t* heap;
    uint8_t bytes[kInlineCapacity];
  };

  void Release();

  uint32_t length_ = 0;
  Storage storage_{};
};

}  // namespace pcs

/*
 * Owns one heap array and sets the length only once the allocation has succeeded, so a null
 * pointer goes with length 0. Moves take the array over and empty their source, which leaves a
 * single owner to delete it.
 */
#include "pcs/common/byte_buffer.h"

#include <cstring>

#include "pcs/common/allocation.h"

namespace pcs {

ByteBuffer::ByteBuffer(const void* bytes, uint32_t count) {
  if (count == 0 || bytes == nullptr) return;
  data_ = NewArray<uint8_t>(count);
  if (data_ == nullptr) return;
  std::memcpy(data_, bytes, count);
  length_ = count;
}

ByteBuffer::ByteBuffer(const ByteBuffer& other) : ByteBuffer(other.data_, other.length_) {}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept : length_(other.length_), data_(other.data_) {
  other.length_ = 0;
  other.data_ = nullptr;
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
  // Release would wipe the source on self-assignment. The old bytes go before the copy is made, so
  // a failed copy leaves the null state, not the old content.
  if (this == &other) return *this;
  Release();
  ByteBuffer copy(other);
  *this = static_cast<ByteBuffer&&>(copy);
  return *this;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this == &other) return *this;
  Release();
  length_ = other.length_;
  data_ = other.data_;
  other.length_ = 0;
  other.data_ = nullptr;
  return *this;
}

ByteBuffer::~ByteBuffer() { Release(); }

void ByteBuffer::Release() {
  delete[] data_;
  data_ = nullptr;
  length_ = 0;
}

int ByteBuffer::SetSize(uint32_t n) {
  if (n == length_) return 1;
  Release();
  if (n == 0) return 1;
  data_ = NewArray<uint8_t>(n);
  if (data_ == nullptr) return 0;
  length_ = n;
  return 1;
}

int ByteBuffer::Equals(const ByteBuffer& other) const {
  if (length_ != other.length_) return 0;
  // Two null states are equal, and memcmp is never handed their null pointers.
  if (length_ == 0) return 1;
  return std::memcmp(data_, other.data_, length_) == 0 ? 1 : 0;
}

}  // namespace pcs

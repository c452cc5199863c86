#include "pcs/common/byte_buffer.h"

#include <cstring>

#include "pcs/common/allocation.h"

namespace pcs {

ByteBuffer::ByteBuffer(const void* bytes, uint32_t count) {
  if (count == 0 || bytes == nullptr) return;
  if (!SetSize(count)) return;
  std::memcpy(Data(), bytes, count);
}

ByteBuffer::ByteBuffer(const ByteBuffer& other) : ByteBuffer(other.Data(), other.length_) {}

// The storage goes over whole: an address for heap contents, the bytes
// themselves for short ones.
ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : length_(other.length_), storage_(other.storage_) {
  other.length_ = 0;
  other.storage_.heap = nullptr;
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
  storage_ = other.storage_;
  other.length_ = 0;
  other.storage_.heap = nullptr;
  return *this;
}

ByteBuffer::~ByteBuffer() { Release(); }

void ByteBuffer::Release() {
  if (length_ > kInlineCapacity) delete[] storage_.heap;
  storage_.heap = nullptr;
  length_ = 0;
}

int ByteBuffer::SetSize(uint32_t n) {
  if (n == length_) return 1;
  Release();
  if (n == 0) return 1;
  if (n <= kInlineCapacity) {
    std::memset(storage_.bytes, 0, sizeof storage_.bytes);
  } else {
    storage_.heap = NewArray<uint8_t>(n);
    if (storage_.heap == nullptr) return 0;
  }
  length_ = n;
  return 1;
}

int ByteBuffer::Equals(const ByteBuffer& other) const {
  if (length_ != other.length_) return 0;
  if (length_ == 0) return 1;
  return std::memcmp(Data(), other.Data(), length_) == 0 ? 1 : 0;
}

}  // namespace pcs

/*
 * Holds an array of byte buffers and turns numbers and addresses into field bytes and back. Access
 * by index is checked against fieldCount_, which is above 0 only when the array exists, so an
 * empty message refuses every store and reads as null or 0. SetField and the copy constructor
 * compare lengths afterwards, because a buffer copy that ran out of memory shows it only by its
 * length of 0.
 */
#include "pcs/common/service_message.h"

#include <cstring>

#include "pcs/common/allocation.h"

namespace pcs {

ServiceMessage::ServiceMessage(uint32_t fieldCount) {
  if (fieldCount == 0) return;
  fields_ = NewArray<ByteBuffer>(fieldCount);
  if (fields_ != nullptr) fieldCount_ = fieldCount;
}

ServiceMessage::ServiceMessage(const ServiceMessage& other) : ServiceMessage(other.fieldCount_) {
  // The counts differ when the array could not be allocated; this object then stays the empty
  // message.
  if (fieldCount_ != other.fieldCount_) return;
  for (uint32_t i = 0; i < fieldCount_; ++i) {
    fields_[i] = other.fields_[i];
    // One lost field empties the whole message, so a 4-byte field that arrived as 0 bytes never
    // passes for a full copy.
    if (fields_[i].Length() != other.fields_[i].Length()) {
      Reset();
      return;
    }
  }
}

ServiceMessage::ServiceMessage(ServiceMessage&& other) noexcept
    : fieldCount_(other.fieldCount_), fields_(other.fields_) {
  other.fieldCount_ = 0;
  other.fields_ = nullptr;
}

ServiceMessage& ServiceMessage::operator=(const ServiceMessage& other) {
  if (this == &other) return *this;
  // If this copy fails, the move below still replaces the old fields and leaves the empty message.
  ServiceMessage copy(other);
  *this = static_cast<ServiceMessage&&>(copy);
  return *this;
}

ServiceMessage& ServiceMessage::operator=(ServiceMessage&& other) noexcept {
  if (this == &other) return *this;
  Reset();
  fieldCount_ = other.fieldCount_;
  fields_ = other.fields_;
  other.fieldCount_ = 0;
  other.fields_ = nullptr;
  return *this;
}

ServiceMessage::~ServiceMessage() { Reset(); }

void ServiceMessage::Reset() {
  delete[] fields_;
  fields_ = nullptr;
  fieldCount_ = 0;
}

int ServiceMessage::SetField(uint32_t i, const ByteBuffer& value) {
  if (i >= fieldCount_) return 0;
  fields_[i] = value;
  return fields_[i].Length() == value.Length() ? 1 : 0;
}

ByteBuffer ServiceMessage::GetField(uint32_t i) const {
  if (i >= fieldCount_) return ByteBuffer();
  return fields_[i];
}

int ServiceMessage::SetBytes(uint32_t i, const void* bytes, uint32_t count) {
  if (i >= fieldCount_) return 0;
  // Sized in place rather than copied from a temporary: a temporary that lost
  // its bytes would be stored as an empty field and reported as stored.
  if (!fields_[i].SetSize(count)) return 0;
  std::memcpy(fields_[i].Data(), bytes, count);
  return 1;
}

int ServiceMessage::SetNumber(uint32_t i, uint32_t value) {
  return SetBytes(i, &value, sizeof value);
}

int ServiceMessage::SetPointer(uint32_t i, const void* address) {
  return SetBytes(i, &address, sizeof address);
}

uint32_t ServiceMessage::GetNumber(uint32_t i) const {
  uint32_t value = 0;
  const ByteBuffer* field = PeekField(i);
  // The length check keeps an 8-byte address from being read as a number cut to 4 bytes.
  if (field != nullptr && field->Length() == sizeof value)
    std::memcpy(&value, field->Data(), sizeof value);
  return value;
}

void* ServiceMessage::GetPointer(uint32_t i) const {
  void* address = nullptr;
  const ByteBuffer* field = PeekField(i);
  if (field != nullptr && field->Length() == sizeof address) {
    std::memcpy(&address, field->Data(), sizeof address);
  }
  return address;
}

}  // namespace pcs

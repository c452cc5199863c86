#include "pcs/common/service_message.h"

#include <cstring>

#include "pcs/common/allocation.h"

namespace pcs {

ServiceMessage::ServiceMessage(uint32_t fieldCount) {
  if (fieldCount > kInlineFields) {
    heapFields_ = NewArray<ByteBuffer>(fieldCount);
    if (heapFields_ == nullptr) return;
  }
  fieldCount_ = fieldCount;
}

ServiceMessage::ServiceMessage(const ServiceMessage& other) : ServiceMessage(other.fieldCount_) {
  if (fieldCount_ != other.fieldCount_) return;
  ByteBuffer* fields = Fields();
  const ByteBuffer* from = other.Fields();
  for (uint32_t i = 0; i < fieldCount_; ++i) {
    fields[i] = from[i];
    if (fields[i].Length() != from[i].Length()) {
      Reset();
      return;
    }
  }
}

ServiceMessage::ServiceMessage(ServiceMessage&& other) noexcept { TakeOver(other); }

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
  TakeOver(other);
  return *this;
}

ServiceMessage::~ServiceMessage() { Reset(); }

// Expects this message empty. The fields held inside go over one by one (a
// long one's bytes stay where they are), a heap array by its address; other
// is left empty.
void ServiceMessage::TakeOver(ServiceMessage& other) {
  fieldCount_ = other.fieldCount_;
  heapFields_ = other.heapFields_;
  for (uint32_t i = 0; i < kInlineFields; ++i) {
    inlineFields_[i] = static_cast<ByteBuffer&&>(other.inlineFields_[i]);
  }
  other.fieldCount_ = 0;
  other.heapFields_ = nullptr;
}

void ServiceMessage::Reset() {
  delete[] heapFields_;
  heapFields_ = nullptr;
  for (ByteBuffer& field : inlineFields_) field.SetSize(0);
  fieldCount_ = 0;
}

int ServiceMessage::SetField(uint32_t i, const ByteBuffer& value) {
  if (i >= fieldCount_) return 0;
  ByteBuffer& field = Fields()[i];
  field = value;
  return field.Length() == value.Length() ? 1 : 0;
}

ByteBuffer ServiceMessage::GetField(uint32_t i) const {
  if (i >= fieldCount_) return ByteBuffer();
  return Fields()[i];
}

int ServiceMessage::SetBytes(uint32_t i, const void* bytes, uint32_t count) {
  if (i >= fieldCount_) return 0;
  // Sized in place rather than copied from a temporary: a temporary that lost
  // its bytes would be stored as an empty field and reported as stored.
  ByteBuffer& field = Fields()[i];
  if (!field.SetSize(count)) return 0;
  std::memcpy(field.Data(), bytes, count);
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

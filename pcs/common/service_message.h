// pcs/common/service_message.h
//
// A record of a fixed number of ByteBuffer fields, the unit of work the
// services keep in their tables. A message with no fields is the empty
// message: the answer of a search that found nothing and what a failed
// allocation leaves. Copies are deep; nothing throws. A message of up to
// kInlineFields fields (every record the library keeps) holds them inside
// itself: making, copying or moving it allocates only for fields too long to
// be held in their buffers.
//
// A field holds the bytes of one value in the machine's byte order. Numbers
// (thread ids, codes) are 4 bytes; a field that holds an address holds
// sizeof(void*) bytes, so that an address is never cut to 32 bits.
#pragma once

#include <cstdint>

#include "pcs/common/byte_buffer.h"

namespace pcs {

class ServiceMessage {
 public:
  static constexpr uint32_t kInlineFields = 5;

  ServiceMessage() = default;  // the empty message
  // n fields in the null state; the empty message when memory runs out.
  explicit ServiceMessage(uint32_t fieldCount);
  ServiceMessage(const ServiceMessage& other);
  ServiceMessage(ServiceMessage&& other) noexcept;
  ServiceMessage& operator=(const ServiceMessage& other);
  ServiceMessage& operator=(ServiceMessage&& other) noexcept;
  ~ServiceMessage();

  // Field i becomes a copy of value. 0, with nothing stored, when i is out of
  // range; else 1 when the copy has the value's length.
  int SetField(uint32_t i, const ByteBuffer& value);
  // A copy of field i; the null buffer when i is out of range.
  ByteBuffer GetField(uint32_t i) const;
  // Field i in place, or null when out of range. Valid until the message
  // changes or is moved.
  const ByteBuffer* PeekField(uint32_t i) const { return i < fieldCount_ ? &Fields()[i] : nullptr; }

  // A number as its 4 bytes, an address as its sizeof(void*) bytes. 1 only
  // when field i now holds exactly them; 0 when i is out of range or memory
  // ran out (the field is then empty).
  int SetNumber(uint32_t i, uint32_t value);
  int SetPointer(uint32_t i, const void* address);
  // Field i read back as a number or an address; 0 or null when the field is
  // missing or has another length.
  uint32_t GetNumber(uint32_t i) const;
  void* GetPointer(uint32_t i) const;

  uint32_t FieldCount() const { return fieldCount_; }

 private:
  // Which of the two holds the fields follows from fieldCount_ alone.
  ByteBuffer* Fields() { return fieldCount_ > kInlineFields ? heapFields_ : inlineFields_; }
  const ByteBuffer* Fields() const {
    return fieldCount_ > kInlineFields ? heapFields_ : inlineFields_;
  }
  void Reset();
  void TakeOver(ServiceMessage& other);
  int SetBytes(uint32_t i, const void* bytes, uint32_t count);

  uint32_t fieldCount_ = 0;
  ByteBuffer* heapFields_ = nullptr;
  ByteBuffer inlineFields_[kInlineFields];
};

}  // namespace pcs

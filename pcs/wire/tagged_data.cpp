#include "pcs/wire/tagged_data.h"

#include <cstring>
#include <limits>

#include "pcs/common/allocation.h"

namespace pcs {

// One field: its encoded bytes, either a block of its own (`owned`) or a part
// of the assembled body, with the name and the value inside them.
struct TaggedData::TaggedField {
  uint8_t* bytes;
  const uint8_t* name;
  uint32_t nameLength;
  const uint8_t* value;
  uint32_t valueLength;
  uint32_t size;  // 8 + name length + value length
  // True from Add until the next assembly; false afterwards, when assembled_ holds the bytes and
  // they must not be freed one by one.
  bool owned;
};

namespace {

constexpr uint32_t kLengthWord = 4;

// The wire order is little-endian whatever the machine's order.
void PutLittleEndian(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t GetLittleEndian(const uint8_t* in) {
  // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would
  // overflow a signed int.
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

uint8_t LowerAscii(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

bool SameName(const uint8_t* a, const uint8_t* b, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

uint32_t PutTaggedFieldHead(uint8_t* out, const char* name, uint32_t nameLength,
                            uint32_t valueLength) {
  PutLittleEndian(out, nameLength);
  if (nameLength > 0) std::memcpy(out + kLengthWord, name, nameLength);
  PutLittleEndian(out + kLengthWord + nameLength, valueLength);
  return TaggedFieldHeadSize(nameLength);
}

TaggedData::~TaggedData() { Clear(); }

int TaggedData::Add(const char* name, const void* value, uint32_t length) {
  const char* text = name != nullptr ? name : "";
  const size_t nameSize = std::strlen(text);
  if (value == nullptr && length > 0) return 0;
  constexpr uint64_t kLimit = std::numeric_limits<uint32_t>::max();
  const uint64_t fieldSize = uint64_t{2} * kLengthWord + nameSize + length;
  if (fieldSize > kLimit || totalSize_ + fieldSize > kLimit) return 0;
  const auto nameLength = static_cast<uint32_t>(nameSize);
  const auto* nameBytes = reinterpret_cast<const uint8_t*>(text);

  for (PtrListNode* node = fields_.First(); node != nullptr; node = node->next) {
    const auto* field = static_cast<const TaggedField*>(node->payload);
    if (field->nameLength == nameLength && SameName(field->name, nameBytes, nameLength)) return 0;
  }

  const auto size = static_cast<uint32_t>(fieldSize);
  uint8_t* bytes = NewArray<uint8_t>(size);
  if (bytes == nullptr) return 0;
  PutTaggedFieldHead(bytes, text, nameLength, length);
  if (length > 0) std::memcpy(bytes + 2 * kLengthWord + nameLength, value, length);

  auto* field =
      NewObject<TaggedField>(TaggedField{bytes, bytes + kLengthWord, nameLength,
                                         bytes + 2 * kLengthWord + nameLength, length, size, true});
  if (field == nullptr || !fields_.Append(field)) {
    delete field;
    delete[] bytes;
    return 0;
  }
  totalSize_ += size;
  return 1;
}

void TaggedData::Assemble() {
  if (totalSize_ == 0 || totalSize_ == assembledSize_) return;
  uint8_t* body = NewArray<uint8_t>(totalSize_);
  // Fields and old body stay as they were; the sizes still differ, so Bytes answers null and the
  // next call tries again.
  if (body == nullptr) return;
  uint32_t offset = 0;
  for (PtrListNode* node = fields_.First(); node != nullptr; node = node->next) {
    auto* field = static_cast<TaggedField*>(node->payload);
    std::memcpy(body + offset, field->bytes, field->size);
    if (field->owned) delete[] field->bytes;
    offset += field->size;
  }
  // Fields joined earlier were copied out of this block in the loop above, so it may go only now.
  delete[] assembled_;
  offset = 0;
  for (PtrListNode* node = fields_.First(); node != nullptr; node = node->next) {
    auto* field = static_cast<TaggedField*>(node->payload);
    uint8_t* bytes = body + offset;
    const uint32_t nameLength = GetLittleEndian(bytes);
    const uint32_t valueLength = GetLittleEndian(bytes + kLengthWord + nameLength);
    *field = TaggedField{
        bytes,       bytes + kLengthWord, nameLength, bytes + 2 * kLengthWord + nameLength,
        valueLength, field->size,         false};
    offset += field->size;
  }
  assembled_ = body;
  assembledSize_ = totalSize_;
}

uint32_t TaggedData::Size() {
  Assemble();
  return totalSize_;
}

const uint8_t* TaggedData::Bytes() {
  Assemble();
  return totalSize_ > 0 && assembledSize_ == totalSize_ ? assembled_ : nullptr;
}

int TaggedData::Clear() {
  while (void* payload = fields_.RemoveFirst()) {
    auto* field = static_cast<TaggedField*>(payload);
    if (field->owned) delete[] field->bytes;
    delete field;
  }
  delete[] assembled_;
  assembled_ = nullptr;
  assembledSize_ = 0;
  totalSize_ = 0;
  return 1;
}

}  // namespace pcs

// pcs/wire/tagged_data.h
//
// The body of one PCS request under construction: a flat sequence of named
// fields of any bytes, each name at most once (names compared without regard to
// the case of ASCII letters). On the wire a field is its name length (4 bytes,
// little-endian), the name, its value length (4 bytes, little-endian) and the
// value, with no padding; a body is its fields in the order they were added,
// with no count, header or end marker.
#pragma once

#include <cstdint>

#include "pcs/common/ptr_list.h"

namespace pcs {

// A field's bytes ahead of its value: 4 bytes of name length, the name, 4
// bytes of value length.
inline constexpr uint32_t TaggedFieldHeadSize(uint32_t nameLength) { return 8 + nameLength; }

// Writes those bytes at `out` (TaggedFieldHeadSize bytes) for a value of
// `valueLength` bytes, which follows them on the wire. The count written.
uint32_t PutTaggedFieldHead(uint8_t* out, const char* name, uint32_t nameLength,
                            uint32_t valueLength);

class TaggedData {
 public:
  TaggedData() = default;  // no fields: size 0, no bytes
  ~TaggedData();
  TaggedData(const TaggedData&) = delete;
  TaggedData& operator=(const TaggedData&) = delete;

  // Appends a field; a null name is the empty name. 0, with nothing changed,
  // when a field of that name exists, a null value comes with a length, the
  // body would pass 4 GiB, or memory ran out.
  int Add(const char* name, const void* value, uint32_t length);

  // The size of the encoded body. Assembles it into one block first when a
  // field was added since the last assembly; otherwise copies nothing.
  uint32_t Size();

  // The encoded body, assembled as by Size; null when there are no fields or
  // assembly ran out of memory (Size still tells the full length then).
  const uint8_t* Bytes();

  // Drops every field and the assembled bytes. Always 1.
  int Clear();

  // The number of fields held.
  uint32_t FieldCount() const { return fields_.Count(); }

 private:
  struct TaggedField;
  void Assemble();

  uint32_t totalSize_ = 0;
  uint32_t assembledSize_ = 0;
  uint8_t* assembled_ = nullptr;
  PtrList fields_;  // of TaggedField, owned
};

}  // namespace pcs

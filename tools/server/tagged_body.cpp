/*
 * Splits a request body into name and value views without copying the bytes. Decode collects
 * fields in a local list and stores it only after the whole body parses, so Find searches a
 * complete set or an empty one.
 */
#include "tools/server/tagged_body.h"

#include <cstddef>

namespace pcs::tools {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Takes a length word off the front of `rest`; false when fewer than four bytes
// are left or the length passes what is left after it.
bool TakeCounted(std::string_view* rest, std::string_view* part) {
  if (rest->size() < 4) return false;
  const auto byte = [&](size_t i) {
    // Through uint8_t first, since a signed char of 0x80 or more would sign-extend into the higher
    // bytes.
    return static_cast<uint32_t>(static_cast<uint8_t>((*rest)[i]));
  };
  const uint32_t length = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
  rest->remove_prefix(4);
  // Needed because substr would silently shorten an overlong part.
  if (length > rest->size()) return false;
  *part = rest->substr(0, length);
  rest->remove_prefix(length);
  return true;
}

}  // namespace

int TaggedBody::Decode(std::string_view bytes) {
  fields_.clear();
  std::vector<Field> fields;
  while (!bytes.empty()) {
    Field field;
    // Tested before reading, so a 64th field is accepted and a 65th fails.
    if (fields.size() == kMostFields || !TakeCounted(&bytes, &field.name) ||
        !TakeCounted(&bytes, &field.value)) {
      return 0;
    }
    for (const Field& earlier : fields) {
      if (SameName(earlier.name, field.name)) return 0;
    }
    fields.push_back(field);
  }
  fields_ = std::move(fields);
  return 1;
}

const std::string_view* TaggedBody::Find(std::string_view name) const {
  for (const Field& field : fields_) {
    // Points into fields_, so the next Decode invalidates it.
    if (SameName(field.name, name)) return &field.value;
  }
  return nullptr;
}

}  // namespace pcs::tools

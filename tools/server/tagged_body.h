// tools/server/tagged_body.h
//
// The fields of one request body in the tagged-data format, read strictly:
// each field is its name length (4 bytes, little-endian), the name, its value
// length (4 bytes, little-endian) and the value; the fields fill the body
// exactly. The fields are views into the decoded bytes, which must outlive them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace pcs::tools {

class TaggedBody {
 public:
  // More fields than this make a body malformed; a PCS request has three.
  static constexpr uint32_t kMostFields = 64;

  // 1 with the fields kept when `bytes` are whole fields with nothing left
  // over, at most kMostFields of them, no name twice (names compared without
  // regard to the case of ASCII letters); 0 with no fields kept otherwise. An
  // empty body is no fields.
  int Decode(std::string_view bytes);

  // The value of the field of that name (without regard to case), or null.
  const std::string_view* Find(std::string_view name) const;

 private:
  struct Field {
    std::string_view name;
    std::string_view value;
  };
  std::vector<Field> fields_;
};

}  // namespace pcs::tools

/*
 * Maps a whole file and keeps the view together with its size, which CloseMapping needs again to
 * unmap it. The handle owns both the view and the small object describing it.
 */
#include "pcs/platform/file_mapping.h"

#include <limits>

#include "pcs/common/allocation.h"
#include "pcs/platform/backend.h"

namespace pcs::platform {

struct MappingObject {
  uint8_t* view;
  size_t size;
};

MappingHandle MapWholeFile(FileHandle file) {
  if (file == nullptr) return nullptr;
  const int64_t length = backend::MappableLength(file);
  // Covers an empty file as well as the negative answer for one that cannot be mapped.
  if (length <= 0) return nullptr;
  if (static_cast<uint64_t>(length) > std::numeric_limits<size_t>::max()) return nullptr;
  const auto size = static_cast<size_t>(length);
  // Allocated before mapping, so a failed allocation has no view to undo.
  MappingObject* mapping = NewObject<MappingObject>(MappingObject{nullptr, size});
  if (mapping == nullptr) return nullptr;
  void* view = backend::MapView(file, size);
  if (view == nullptr) {
    delete mapping;
    return nullptr;
  }
  mapping->view = static_cast<uint8_t*>(view);
  return mapping;
}

uint8_t* MappingView(MappingHandle mapping) { return mapping != nullptr ? mapping->view : nullptr; }

uint64_t MappingSize(MappingHandle mapping) { return mapping != nullptr ? mapping->size : 0; }

int CloseMapping(MappingHandle mapping) {
  if (mapping == nullptr) return 0;
  backend::UnmapView(mapping->view, mapping->size);
  delete mapping;
  return 1;
}

}  // namespace pcs::platform

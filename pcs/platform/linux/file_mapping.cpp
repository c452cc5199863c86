#include "pcs/platform/file_mapping.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <limits>

#include "pcs/common/allocation.h"
#include "pcs/platform/file_object.h"

namespace pcs::platform {

struct MappingObject {
  uint8_t* view;
  size_t size;
};

MappingHandle MapWholeFile(FileHandle file) {
  if (file == nullptr) return nullptr;
  struct stat info {};
  if (fstat(file->descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  if (info.st_size <= 0) return nullptr;
  if (static_cast<uint64_t>(info.st_size) > std::numeric_limits<size_t>::max()) return nullptr;
  const auto size = static_cast<size_t>(info.st_size);
  MappingObject* mapping = NewObject<MappingObject>(MappingObject{nullptr, size});
  if (mapping == nullptr) return nullptr;
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file->descriptor, 0);
  if (view == MAP_FAILED) {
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
  munmap(mapping->view, mapping->size);
  delete mapping;
  return 1;
}

}  // namespace pcs::platform

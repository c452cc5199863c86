/*
 * Maps an open disk file, whole and writable, into memory. MapWholeFile takes the length once and
 * uses it for both the view and the stored size, so MappingSize describes the view even if the
 * file grows later. CloseMapping ends the view and frees the object.
 */
#include "pcs/platform/file_mapping.h"

#include <windows.h>

#include <limits>

#include "pcs/common/allocation.h"
#include "pcs/platform/windows/file_object.h"

namespace pcs::platform {

struct MappingObject {
  uint8_t* view;
  size_t size;
};

MappingHandle MapWholeFile(FileHandle file) {
  if (!FileIsDisk(file)) return nullptr;
  const int64_t length = FileLength(file);
  if (length <= 0) return nullptr;
  // Where size_t has 32 bits, a 5 GiB file is refused here; the cast below would cut it to 1 GiB.
  if (static_cast<uint64_t>(length) > std::numeric_limits<size_t>::max()) return nullptr;
  const auto size = static_cast<size_t>(length);
  MappingObject* mapping = NewObject<MappingObject>(MappingObject{nullptr, size});
  if (mapping == nullptr) return nullptr;
  // A maximum size of 0, 0 gives the section the file's current length.
  HANDLE section = CreateFileMappingA(file->handle, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  if (section == nullptr) {
    delete mapping;
    return nullptr;
  }
  void* view = MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
  // The view keeps the section and the file alive by itself.
  CloseHandle(section);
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
  UnmapViewOfFile(mapping->view);
  delete mapping;
  return 1;
}

}  // namespace pcs::platform

#include <windows.h>

#include "pcs/platform/backend.h"
#include "pcs/platform/windows/file_object.h"

namespace pcs::platform::backend {

int64_t MappableLength(FileHandle file) {
  if (!FileIsDisk(file)) return -1;
  return FileLength(file);
}

void* MapView(FileHandle file, size_t size) {
  HANDLE section = CreateFileMappingA(file->handle, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  if (section == nullptr) return nullptr;
  void* view = MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
  // The view keeps the section and the file alive by itself.
  CloseHandle(section);
  return view;
}

void UnmapView(void* view, size_t) { UnmapViewOfFile(view); }

}  // namespace pcs::platform::backend

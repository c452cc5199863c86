/*
 * Backs the mapping calls with fstat, mmap and munmap; the view is shared, so writes reach the
 * file.
 */
#include <sys/mman.h>
#include <sys/stat.h>

#include "pcs/platform/backend.h"
#include "pcs/platform/linux/file_object.h"

namespace pcs::platform::backend {

int64_t MappableLength(FileHandle file) {
  struct stat info {};
  if (fstat(file->descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return static_cast<int64_t>(info.st_size);
}

void* MapView(FileHandle file, size_t size) {
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file->descriptor, 0);
  // mmap reports failure as MAP_FAILED, which is not null, while MapWholeFile tests for null.
  return view == MAP_FAILED ? nullptr : view;
}

void UnmapView(void* view, size_t size) { munmap(view, size); }

}  // namespace pcs::platform::backend

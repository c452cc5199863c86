#include "pcs/wire/spool_file.h"

#include <limits>
#include <memory>

#include "pcs/wire/exchange_stage.h"

namespace pcs {
namespace {

struct FileCloser {
  void operator()(platform::FileHandle file) const { platform::FileClose(file); }
};
using OwnedFile = std::unique_ptr<platform::FileObject, FileCloser>;

struct MappingCloser {
  void operator()(platform::MappingHandle mapping) const { platform::CloseMapping(mapping); }
};
using OwnedMapping = std::unique_ptr<platform::MappingObject, MappingCloser>;

}  // namespace

int CreateSpoolFile(const char* name) {
  platform::FileHandle file = platform::FileCreateNew(name);
  if (file == nullptr) return 0;
  platform::FileClose(file);
  return 1;
}

namespace {

int SizeFile(const char* name, uint32_t length, int (*size)(platform::FileHandle, int32_t)) {
  DiskFile file;
  if (!file.Open(name, DiskFile::kWrite)) return 0;
  // The length is a signed 32-bit distance from the start: wrapping 2^31 and
  // above into it would make a negative or a wrong size, so they are refused.
  if (length > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return 0;
  const int sized = size(file.Handle(), static_cast<int32_t>(length));
  ReachStage(ExchangeStage::kSizing);
  return sized;
}

}  // namespace

int SetFileLength(const char* name, uint32_t length) {
  return SizeFile(name, length, &platform::FileSetLength);
}

int SetSparseFileLength(const char* name, uint32_t length) {
  return SizeFile(name, length, &platform::FileSetSparseLength);
}

int ReserveSpoolSpace(platform::FileHandle file, uint32_t offset, uint32_t length) {
  return platform::FileReserve(file, offset, length);
}

int MapFile(const char* name, platform::FileHandle* file, platform::MappingHandle* mapping,
            uint8_t** view, uint32_t* size) {
  if (file == nullptr || mapping == nullptr || view == nullptr || size == nullptr) return 0;
  *file = nullptr;
  *mapping = nullptr;
  *view = nullptr;
  *size = 0;
  if (name == nullptr || name[0] == '\0') return 0;

  OwnedFile opened(platform::FileOpenReadWrite(name));
  if (!opened) return 0;
  const int64_t length = platform::FileLength(opened.get());
  if (!platform::FileIsDisk(opened.get()) || length <= 0 ||
      length > std::numeric_limits<uint32_t>::max()) {
    return 0;
  }
  // Both are owned here until they are handed out whole, so that a thread
  // ended on the way leaves neither open.
  OwnedMapping mapped(platform::MapWholeFile(opened.get()));
  if (!mapped) return 0;
  ReachStage(ExchangeStage::kMapping);
  *view = platform::MappingView(mapped.get());
  *size = static_cast<uint32_t>(platform::MappingSize(mapped.get()));
  *file = opened.release();
  *mapping = mapped.release();
  return 1;
}

int RemoveSpoolName(const char* name, platform::FileHandle file) {
  return platform::FileRemoveNameWhileOpen(file, name);
}

int UnmapFile(platform::FileHandle file, platform::MappingHandle mapping, uint8_t* view) {
  if (view == nullptr) return 0;
  platform::CloseMapping(mapping);
  platform::FileClose(file);
  return 1;
}

int DeleteSpoolFile(const char* name) { return platform::RemoveFile(name); }

}  // namespace pcs

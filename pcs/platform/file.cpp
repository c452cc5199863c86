/*
 * Checks the arguments of the file calls and hands the real work to the backend. A null handle, or
 * a null or empty name, is answered here with the call's failure value (null, 0 or -1), so the
 * backend calls never receive one. A handle comes from one of the opens, serves the sizing and
 * query calls, and ends in FileClose, after which it must not be used.
 */
#include "pcs/platform/file.h"

#include "pcs/platform/backend.h"

namespace pcs::platform {
namespace {

bool Named(const char* name) { return name != nullptr && name[0] != '\0'; }

}  // namespace

FileHandle FileCreateNew(const char* name) {
  return Named(name) ? backend::FileOpenNamed(name, backend::FileOpening::kNew) : nullptr;
}

FileHandle FileOpenRead(const char* name) {
  return Named(name) ? backend::FileOpenNamed(name, backend::FileOpening::kRead) : nullptr;
}

FileHandle FileOpenWrite(const char* name) {
  return Named(name) ? backend::FileOpenNamed(name, backend::FileOpening::kWrite) : nullptr;
}

FileHandle FileOpenAppend(const char* name) {
  if (!Named(name)) return nullptr;
  FileHandle file = backend::FileOpenNamed(name, backend::FileOpening::kAppend);
  // A failed open and a file placed at its end both return here; a file that cannot be positioned
  // is closed below, so null leaves nothing open.
  if (file == nullptr || backend::FileToEnd(file) != 0) return file;
  FileClose(file);
  return nullptr;
}

FileHandle FileOpenReadWrite(const char* name) {
  return Named(name) ? backend::FileOpenNamed(name, backend::FileOpening::kReadWrite) : nullptr;
}

int FileSetLength(FileHandle file, int32_t length) {
  if (file == nullptr || length < 0) return 0;
  return backend::FileResize(file, length, true);
}

int FileSetSparseLength(FileHandle file, int32_t length) {
  if (file == nullptr || length < 0) return 0;
  return backend::FileResize(file, length, false);
}

int FileReserve(FileHandle file, int64_t offset, int64_t length) {
  if (file == nullptr || offset < 0 || length <= 0) return 0;
  const int64_t size = FileLength(file);
  // Testing offset first keeps size - offset from going negative, and no sum can overflow. With
  // size 100 and offset 60, a length of 40 passes and 41 is refused.
  if (size < 0 || offset > size || length > size - offset) return 0;
  return backend::FileReserveRange(file, offset, length);
}

int64_t FileLength(FileHandle file) { return file == nullptr ? -1 : backend::FileSizeOf(file); }

int64_t FileReservedLength(FileHandle file) {
  return file == nullptr ? -1 : backend::FileDiskUsed(file);
}

int FileIsDisk(FileHandle file) { return file == nullptr ? 0 : backend::FileIsRegular(file); }

int FileClose(FileHandle file) {
  if (file == nullptr) return 0;
  backend::FileRelease(file);
  return 1;
}

int FileRemoveNameWhileOpen(FileHandle file, const char* name) {
  if (file == nullptr || !Named(name)) return 0;
  return backend::FileUnlinkOpen(file, name);
}

int RemoveFile(const char* name) { return Named(name) ? backend::FileRemove(name) : 0; }

}  // namespace pcs::platform

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pcs/common/allocation.h"
#include "pcs/platform/backend.h"
#include "pcs/platform/linux/file_object.h"
#include "pcs/platform/thread.h"

namespace pcs::platform::backend {

namespace {

// Files the library makes for itself hold reply data: the owner alone may
// read them. Files opened for writing by name get the process's usual rights.
constexpr mode_t kPrivateFileRights = S_IRUSR | S_IWUSR;
constexpr mode_t kUsualFileRights = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

// Closes run on clean-up paths, in destructors and while a thread unwinds; a
// close must never be the point at which the thread is ended.
void CloseDescriptor(int descriptor) {
  ThreadEndDeferral deferral;
  // The descriptor is gone after close even when it reports EINTR; closing
  // again could close a number another thread has just been given.
  close(descriptor);
}

FileHandle Wrap(int descriptor) {
  if (descriptor < 0) return nullptr;
  FileObject* file = NewObject<FileObject>(FileObject{descriptor});
  if (file == nullptr) CloseDescriptor(descriptor);
  return file;
}

FileHandle OpenByName(const char* name, int flags, mode_t rights = 0) {
  return Wrap(open(name, flags | O_CLOEXEC, rights));
}

FileHandle CreateNew(const char* name) {
  // O_EXCL refuses any existing entry, a link included, so a name planted in
  // a shared folder can never redirect the new file elsewhere.
  const int descriptor = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileRights);
  if (descriptor < 0) return nullptr;
  FileHandle file = Wrap(descriptor);
  if (file == nullptr) {
    // Made, but nobody could ever be told: it must not stay behind.
    unlink(name);
    return nullptr;
  }
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  futimens(file->descriptor, times);
  return file;
}

// posix_fallocate answers its error rather than setting errno.
int Allocate(int descriptor, int64_t offset, int64_t length) {
  int result = 0;
  do {
    result = posix_fallocate(descriptor, offset, length);
  } while (result == EINTR);
  return result == 0 ? 1 : 0;
}

}  // namespace

FileHandle FileOpenNamed(const char* name, FileOpening opening) {
  if (opening == FileOpening::kNew) return CreateNew(name);
  if (opening == FileOpening::kRead) return OpenByName(name, O_RDONLY);
  if (opening == FileOpening::kReadWrite) return OpenByName(name, O_RDWR);
  const int truncate = opening == FileOpening::kWrite ? O_TRUNC : 0;
  return OpenByName(name, O_WRONLY | O_CREAT | truncate, kUsualFileRights);
}

int FileToEnd(FileHandle file) { return lseek(file->descriptor, 0, SEEK_END) < 0 ? 0 : 1; }

int FileResize(FileHandle file, int32_t length, bool reserve) {
  // A file that only claims its length (a sparse file) would make a write
  // through a mapping fail with a signal once the disk is full; reserving
  // the blocks here turns that into a failed sizing instead.
  if (reserve && length > 0 && Allocate(file->descriptor, 0, length) == 0) return 0;
  int result = 0;
  do {
    result = ftruncate(file->descriptor, length);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 1 : 0;
}

int FileReserveRange(FileHandle file, int64_t offset, int64_t length) {
  // Within the file's length the length stays as it is.
  return Allocate(file->descriptor, offset, length);
}

int64_t FileSizeOf(FileHandle file) {
  struct stat info {};
  if (fstat(file->descriptor, &info) != 0) return -1;
  return static_cast<int64_t>(info.st_size);
}

int64_t FileDiskUsed(FileHandle file) {
  struct stat info {};
  if (fstat(file->descriptor, &info) != 0) return -1;
  return static_cast<int64_t>(info.st_blocks) * 512;  // st_blocks counts 512-byte units
}

int FileIsRegular(FileHandle file) {
  struct stat info {};
  if (fstat(file->descriptor, &info) != 0) return 0;
  return S_ISREG(info.st_mode) ? 1 : 0;
}

void FileRelease(FileHandle file) {
  CloseDescriptor(file->descriptor);
  delete file;
}

int FileUnlinkOpen(FileHandle file, const char* name) {
  // An open file lives on without a name until its last descriptor closes,
  // which the system does however the process ends.
  struct stat named {};
  struct stat open {};
  if (lstat(name, &named) != 0 || fstat(file->descriptor, &open) != 0) return 0;
  if (named.st_dev != open.st_dev || named.st_ino != open.st_ino) return 0;
  return unlink(name) == 0 ? 1 : 0;
}

int FileRemove(const char* name) { return unlink(name) == 0 ? 1 : 0; }

}  // namespace pcs::platform::backend

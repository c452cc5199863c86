#include <windows.h>
// Needs the types of windows.h.
#include <winioctl.h>

#include "pcs/common/allocation.h"
#include "pcs/platform/backend.h"
#include "pcs/platform/windows/file_object.h"

namespace pcs::platform::backend {

namespace {

// Every other opener may read, write and delete too, as on a POSIX system: a
// spool file is deleted by name while its handles may still be open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

FileHandle OpenByName(const char* name, DWORD access, DWORD disposition) {
  // The object comes first: a file made and then dropped for want of memory
  // would stay behind with nobody knowing of it.
  FileObject* file = NewObject<FileObject>(FileObject{INVALID_HANDLE_VALUE});
  if (file == nullptr) return nullptr;
  // Without an inheritable security record no child process gets the handle.
  // Backup semantics let a folder be opened for reading, as open() does.
  // Reading the attributes is needed for the length and the kind of file.
  file->handle = CreateFileA(name, access | FILE_READ_ATTRIBUTES, kShareAll, nullptr, disposition,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file->handle == INVALID_HANDLE_VALUE) {
    delete file;
    return nullptr;
  }
  return file;
}

// A zero byte written into every block from `from` to `to` makes the file
// system hold them, where the system cannot reserve space by itself (Wine
// cannot) or the file is sparse.
bool WriteZeroIntoEveryBlock(HANDLE handle, int64_t from, int64_t to) {
  constexpr int64_t kBlock = 4096;
  const char zero = 0;
  for (int64_t at = from; at < to; at = (at / kBlock + 1) * kBlock) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xFFFFFFFF);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD written = 0;
    if (!WriteFile(handle, &zero, 1, &written, &where) || written != 1) return false;
  }
  return true;
}

bool ReserveByWriting(HANDLE handle, int64_t length) {
  LARGE_INTEGER size{};
  return GetFileSizeEx(handle, &size) && WriteZeroIntoEveryBlock(handle, size.QuadPart, length);
}

bool StandardInfo(FileHandle file, FILE_STANDARD_INFO* info) {
  return GetFileInformationByHandleEx(file->handle, FileStandardInfo, info, sizeof *info) != 0;
}

FileHandle CreateNew(const char* name) {
  // CREATE_NEW refuses any existing entry, so a name planted in a shared
  // folder can never redirect the new file elsewhere. The file takes the
  // access rights of its folder; the user's temporary folder is the user's own.
  FileHandle file = OpenByName(name, GENERIC_WRITE, CREATE_NEW);
  if (file == nullptr) return nullptr;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  SetFileTime(file->handle, nullptr, nullptr, &now);
  return file;
}

bool SetEnd(FileHandle file, int32_t length) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = length;
  return SetFileInformationByHandle(file->handle, FileEndOfFileInfo, &end, sizeof end) != 0;
}

}  // namespace

FileHandle FileOpenNamed(const char* name, FileOpening opening) {
  switch (opening) {
    case FileOpening::kNew:
      return CreateNew(name);
    case FileOpening::kRead:
      return OpenByName(name, GENERIC_READ, OPEN_EXISTING);
    case FileOpening::kReadWrite:
      return OpenByName(name, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    default:
      return OpenByName(name, GENERIC_WRITE,
                        opening == FileOpening::kWrite ? CREATE_ALWAYS : OPEN_ALWAYS);
  }
}

int FileToEnd(FileHandle file) {
  LARGE_INTEGER zero{};
  return SetFilePointerEx(file->handle, zero, nullptr, FILE_END) ? 1 : 0;
}

int FileResize(FileHandle file, int32_t length, bool reserve) {
  if (reserve) {
    // The disk space is claimed first, so that a write through a mapping of
    // the file cannot fail for want of it later.
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = length;
    if (length > 0 &&
        !SetFileInformationByHandle(file->handle, FileAllocationInfo, &allocation,
                                    sizeof allocation) &&
        !ReserveByWriting(file->handle, length)) {
      return 0;
    }
  } else {
    // Where the file system has no sparse files, the length claims its disk
    // at once, as it always did.
    DWORD returned = 0;
    DeviceIoControl(file->handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  }
  return SetEnd(file, length) ? 1 : 0;
}

int FileReserveRange(FileHandle file, int64_t offset, int64_t length) {
  // The range has not been written yet: the zeros written into it are what
  // it reads as already.
  return WriteZeroIntoEveryBlock(file->handle, offset, offset + length) ? 1 : 0;
}

int64_t FileSizeOf(FileHandle file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file->handle, &size)) return -1;
  return size.QuadPart;
}

int64_t FileDiskUsed(FileHandle file) {
  FILE_STANDARD_INFO info{};
  if (!StandardInfo(file, &info)) return -1;
  return info.AllocationSize.QuadPart;
}

int FileIsRegular(FileHandle file) {
  if (GetFileType(file->handle) != FILE_TYPE_DISK) return 0;
  FILE_STANDARD_INFO info{};
  if (!StandardInfo(file, &info)) return 0;
  return info.Directory ? 0 : 1;
}

void FileRelease(FileHandle file) {
  CloseHandle(file->handle);
  delete file;
}

int FileUnlinkOpen(FileHandle file, const char* name) {
  // Every handle of the file shares deletion, so the name is marked to go
  // with the last handle, which the system closes however the process ends;
  // until then the name stays taken and no other file can be made under it.
  FileHandle named = OpenByName(name, 0, OPEN_EXISTING);
  if (named == nullptr) return 0;
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  const bool same = GetFileInformationByHandle(named->handle, &a) &&
                    GetFileInformationByHandle(file->handle, &b) &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                    a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  FileRelease(named);
  return same && DeleteFileA(name) ? 1 : 0;
}

int FileRemove(const char* name) { return DeleteFileA(name) ? 1 : 0; }

}  // namespace pcs::platform::backend

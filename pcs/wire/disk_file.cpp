/*
 * Holds at most one platform file handle; Open closes the old one before looking at its arguments,
 * so a refused call still ends the earlier file.
 */
#include "pcs/wire/disk_file.h"

namespace pcs {

DiskFile::~DiskFile() { Close(); }

int DiskFile::Open(const char* name, int32_t mode) {
  Close();
  if (name == nullptr || name[0] == '\0') return 0;
  switch (mode) {
    case kRead:
      handle_ = platform::FileOpenRead(name);
      break;
    case kWrite:
      handle_ = platform::FileOpenWrite(name);
      break;
    case kAppend:
      handle_ = platform::FileOpenAppend(name);
      break;
    default:
      return 0;
  }
  if (handle_ == nullptr) return 0;
  // Recorded only after the platform call succeeded, so a failed Open keeps the cleared state.
  name_ = name;
  mode_ = mode;
  return 1;
}

int DiskFile::Close() {
  // Forgotten before it is closed: a second Close finds nothing.
  platform::FileHandle open = handle_;
  handle_ = nullptr;
  if (open != nullptr) platform::FileClose(open);
  name_ = ByteString();
  mode_ = kRead;
  return 1;
}

}  // namespace pcs

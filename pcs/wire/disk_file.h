// pcs/wire/disk_file.h
//
// One file opened by name in one of three modes, closed when the object goes.
// While open it remembers its name and mode; closed, the name is empty and
// the mode 0.
#pragma once

#include <cstdint>

#include "pcs/common/byte_string.h"
#include "pcs/platform/file.h"

namespace pcs {

class DiskFile {
 public:
  static constexpr int32_t kRead = 0;    // an existing file, for reading
  static constexpr int32_t kWrite = 1;   // made or emptied, for writing
  static constexpr int32_t kAppend = 2;  // made when missing, writing at its end

  DiskFile() = default;
  ~DiskFile();
  DiskFile(const DiskFile&) = delete;
  DiskFile& operator=(const DiskFile&) = delete;

  // Closes any file open before, then opens name in mode. 1 when open; 0
  // (closed) when the file cannot be opened, the name is empty or the mode
  // is none of the three.
  int Open(const char* name, int32_t mode);
  // Always 1; closes the file when one is open.
  int Close();

  platform::FileHandle Handle() const { return handle_; }
  int32_t Mode() const { return mode_; }
  const ByteString& Name() const { return name_; }

 private:
  platform::FileHandle handle_ = nullptr;
  int32_t mode_ = kRead;
  ByteString name_;
};

}  // namespace pcs

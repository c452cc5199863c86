// pcs/env/system_info.h
//
// Which platform the library runs on and the folder its spool files go to,
// gathered once when the owner is built and only read afterwards, by any
// number of threads at once.
#pragma once

#include <cstdint>

#include "pcs/common/byte_string.h"

namespace pcs {

class SystemInfo {
 public:
  // The size of the area the temporary folder's path is read into; a longer
  // path is not gathered.
  static constexpr uint32_t kTempPathArea = 10240;

  // Gathers at once; whether the folder was found is not looked at.
  SystemInfo();

  // The platform code of a version word (low byte the major version, top bit
  // set outside the NT family): 1 and 2 for majors 3 and 4 outside the NT
  // family; 0x10, 0x20, 0x40 for NT majors 3, 4, 5; 0 for anything else.
  static int32_t PlatformFromVersion(uint32_t versionWord);

  // Sets the platform code and reads the temporary folder as the system names
  // it, ending in the path separator, on every platform. 1 when the folder
  // was gathered; 0 leaves it empty.
  int Collect();

  // The temporary folder exactly as gathered (or set); empty when none.
  const ByteString& TempFolder() const { return tempFolder_; }
  int32_t Platform() const { return platform_; }

  // Replaces the temporary folder, for tests that send spool files to a
  // folder of their own. Not safe while an exchange reads the folder.
  void SetTempFolder(const ByteString& folder) { tempFolder_ = folder; }

 private:
  int32_t platform_ = 0;
  ByteString tempFolder_;
};

// The library's SystemInfo: the one set with SetLibrarySystemInfo (the
// service manager's), else one of its own, gathered on first use.
SystemInfo& LibrarySystemInfo();
// Makes `info` the library's SystemInfo; null goes back to the library's own.
void SetLibrarySystemInfo(SystemInfo* info);

}  // namespace pcs

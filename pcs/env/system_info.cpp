#include "pcs/env/system_info.h"

#include <atomic>

#include "pcs/platform/platform_version.h"
#include "pcs/platform/temp_folder.h"

namespace pcs {

SystemInfo::SystemInfo() { Collect(); }

int32_t SystemInfo::PlatformFromVersion(uint32_t versionWord) {
  const bool ntFamily = (versionWord & 0x80000000u) == 0;
  const uint32_t major = versionWord & 0xFFu;
  if (ntFamily) {
    if (major == 3) return 0x10;
    if (major == 4) return 0x20;
    if (major == 5) return 0x40;
    return 0;
  }
  if (major == 3) return 1;
  if (major == 4) return 2;
  return 0;
}

int SystemInfo::Collect() {
  platform_ = PlatformFromVersion(platform::PlatformVersionWord());
  // The folder is read whatever the platform code says: without it spool
  // files would land in the process's current folder, which the user often
  // cannot write, and every long reply would fail.
  char area[kTempPathArea];
  const uint32_t length = platform::TempFolderPath(area, kTempPathArea);
  if (length == 0 || length > kTempPathArea) {
    tempFolder_ = ByteString();
    return 0;
  }
  tempFolder_ = ByteString(area, length);
  return tempFolder_.Text() != nullptr ? 1 : 0;
}

namespace {

std::atomic<SystemInfo*> libraryInfo{nullptr};

}  // namespace

SystemInfo& LibrarySystemInfo() {
  if (SystemInfo* set = libraryInfo.load(); set != nullptr) return *set;
  // Built on first use, so that any object built at load time may use it
  // whatever the order of construction.
  static SystemInfo instance;
  return instance;
}

void SetLibrarySystemInfo(SystemInfo* info) { libraryInfo.store(info); }

}  // namespace pcs

// OpenDescriptorCount and ResidentBytes of resource_census.h, from what the
// kernel lists for the process under /proc/self.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "tests/support/resource_census.h"

namespace pcs::testing {

int OpenDescriptorCount() {
  std::error_code error;
  int count = 0;
  std::filesystem::directory_iterator it("/proc/self/fd", error);
  if (error) return -1;
  for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) return -1;
    ++count;
  }
  return count - 1;  // the listing's own descriptor
}

namespace {

constexpr char kGone[] = " (deleted)";  // how the system shows a file without its name

std::string WithoutGone(std::string path) {
  const size_t gone = sizeof kGone - 1;
  if (path.size() > gone && path.compare(path.size() - gone, gone, kGone) == 0) {
    path.resize(path.size() - gone);
  }
  return path;
}

// Calls found(descriptor path, file path) for every open descriptor whose file
// is, or was, a spool file in folder. False when the descriptors cannot be read.
template <class Found>
bool ForEachOpenSpoolFile(const std::string& folder, Found found) {
  std::error_code error;
  std::filesystem::directory_iterator it("/proc/self/fd", error);
  if (error) return false;
  for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) return false;
    const std::string target =
        WithoutGone(std::filesystem::read_symlink(it->path(), error).string());
    if (error || target.rfind(folder + "tmp", 0) != 0) continue;
    found(it->path().string(), target);
  }
  return true;
}

}  // namespace

std::vector<std::string> OpenSpoolFiles(const std::string& folder) {
  std::vector<std::string> names;
  ForEachOpenSpoolFile(folder, [&](const std::string&, const std::string& file) {
    names.push_back(file.substr(folder.size()));
  });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string MappedFileName(const void* address) {
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  for (std::string line; std::getline(maps, line);) {
    // start-end permissions offset device inode path
    std::istringstream fields(line);
    uintptr_t start = 0;
    uintptr_t end = 0;
    char dash = 0;
    std::string permissions, offset, device, inode, path;
    fields >> std::hex >> start >> dash >> end >> permissions >> offset >> device >> inode;
    if (at < start || at >= end) continue;
    std::getline(fields >> std::ws, path);
    if (path.empty() || path[0] != '/') return {};
    return std::filesystem::path(WithoutGone(path)).filename().string();
  }
  return {};
}

long long SpoolDiskHeld(const std::string& folder) {
  long long held = 0;
  const bool read =
      ForEachOpenSpoolFile(folder, [&](const std::string& descriptor, const std::string&) {
        struct stat info {};
        if (stat(descriptor.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
          held += static_cast<long long>(info.st_blocks) * 512;  // in 512-byte units
        }
      });
  return read ? held : -1;
}

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  if (!(statm >> pages >> resident)) return -1;
  return resident * 4096;
}

}  // namespace pcs::testing

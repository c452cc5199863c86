// OpenDescriptorCount and ResidentBytes of resource_census.h, from what the
// kernel lists for the process under /proc/self.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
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

long long SpoolDiskHeld(const std::string& folder) {
  std::error_code error;
  long long held = 0;
  std::filesystem::directory_iterator it("/proc/self/fd", error);
  if (error) return -1;
  for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) return -1;
    // A file without its name shows as its last name followed by " (deleted)".
    const std::string target = std::filesystem::read_symlink(it->path(), error).string();
    if (error || target.rfind(folder + "tmp", 0) != 0) continue;
    struct stat info {};
    if (stat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      held += static_cast<long long>(info.st_blocks) * 512;  // in 512-byte units
    }
  }
  return held;
}

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  if (!(statm >> pages >> resident)) return -1;
  return resident * 4096;
}

}  // namespace pcs::testing

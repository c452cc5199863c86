// OpenDescriptorCount and ResidentBytes of resource_census.h, from what the
// kernel lists for the process under /proc/self.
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

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  if (!(statm >> pages >> resident)) return -1;
  return resident * 4096;
}

}  // namespace pcs::testing

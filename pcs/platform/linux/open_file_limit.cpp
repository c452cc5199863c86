/*
 * Raises the soft limit on open descriptors to the hard limit and returns the soft limit then in
 * force, or 0 when it cannot be read.
 */
#include "pcs/platform/open_file_limit.h"

#include <sys/resource.h>

#include <cstdio>

namespace pcs::platform {
namespace {

// The most descriptors a process may ever have; setrlimit refuses more.
rlim_t SystemOpenFileCeiling() {
  std::FILE* file = std::fopen("/proc/sys/fs/nr_open", "re");
  // Without a readable value the ceiling is taken as 1 << 20, which is 1048576.
  if (file == nullptr) return 1 << 20;
  unsigned long long value = 0;
  const int read = std::fscanf(file, "%llu", &value);
  std::fclose(file);
  return read == 1 && value > 0 ? static_cast<rlim_t>(value) : rlim_t{1} << 20;
}

}  // namespace

uint64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) wanted = SystemOpenFileCeiling();
  if (wanted > limit.rlim_cur) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    // When the raise is refused, limit keeps the old values, so the old soft limit is returned.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace pcs::platform

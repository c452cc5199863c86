#include "fuzz/support/file_size_limit.h"

#include <sys/resource.h>

#include <csignal>

namespace pcs::fuzzing {

int LimitFileSize(uint64_t bytes) {
  // Going past the limit raises SIGXFSZ, which would end the process; ignored,
  // the call that went past it fails with EFBIG instead.
  if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return 0;
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return 0;
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
  }
  return setrlimit(RLIMIT_FSIZE, &limit) == 0 ? 1 : 0;
}

}  // namespace pcs::fuzzing

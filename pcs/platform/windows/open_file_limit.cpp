#include "pcs/platform/open_file_limit.h"

namespace pcs::platform {

// Windows sets no soft limit on a process's handles that a program could
// raise; the one ceiling is the system's own, 2^24 handles per process.
uint64_t RaiseOpenFileLimit() { return uint64_t{1} << 24; }

}  // namespace pcs::platform

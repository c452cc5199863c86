#include "tests/support/small_disk.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <system_error>

namespace pcs::testing {

SmallDisk::SmallDisk(size_t bytes) {
  if (folder_.Path().empty()) {
    error_ = "no scratch folder";
    return;
  }
  // The namespace is the calling thread's, and the threads it starts from now
  // on; threads that run already would go on writing to the real disk.
  std::error_code listing;
  const std::filesystem::directory_iterator tasks("/proc/self/task", listing);
  if (listing || std::distance(tasks, std::filesystem::directory_iterator()) != 1) {
    error_ = "other threads run already; the disk must come before them";
    return;
  }
  // A namespace of the process's own, in which no mount reaches the system's.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error_ = std::string("no mount namespace of our own: ") + std::strerror(errno);
    return;
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (mount("pcs-small-disk", folder_.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
            options.c_str()) != 0) {
    error_ = std::string("no tmpfs: ") + std::strerror(errno);
    return;
  }
  path_ = folder_.Path();
}

SmallDisk::~SmallDisk() {
  if (!path_.empty()) umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace pcs::testing

// tests/support/small_disk.h
//
// A small file system of a test's own, to see what a full disk does: a tmpfs
// of a given size on a fresh folder, mounted in a mount namespace that only
// this process has, so that nothing outside sees it and it goes with the
// process. Make it before the process starts any thread: threads started
// before it would not see it. It needs the right to mount.
#pragma once

#include <cstddef>
#include <string>

#include "tests/support/resource_census.h"

namespace pcs::testing {

class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // The folder, ending in '/'; empty when the disk could not be made.
  const std::string& Path() const { return path_; }
  // Why the disk could not be made.
  const std::string& Error() const { return error_; }

 private:
  ScratchFolder folder_;
  std::string path_;
  std::string error_;
};

}  // namespace pcs::testing

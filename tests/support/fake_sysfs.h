// tests/support/fake_sysfs.h
//
// A sysfs tree of the test's own with network interfaces in class/net, as
// the dial-up companion reads them; PCS_SYSFS_ROOT points at it while the
// object lives. Changes are renamed into place, so a reader running at the
// same time sees each attribute whole.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/resource_census.h"

namespace pcs::testing {

inline constexpr uint32_t kLoopbackType = 772;  // ARPHRD_LOOPBACK
inline constexpr uint32_t kEthernetType = 1;    // ARPHRD_ETHER
inline constexpr uint32_t kPppType = 512;       // ARPHRD_PPP
// Interface flags as a PPP link shows them: IFF_POINTOPOINT, IFF_NOARP and
// IFF_MULTICAST, with IFF_UP (0x1) and IFF_RUNNING (0x40) as named.
inline constexpr uint32_t kUpAndRunning = 0x10d1;
inline constexpr uint32_t kUpNotRunning = 0x1091;
inline constexpr uint32_t kDown = 0x1090;

class FakeSysfs {
 public:
  FakeSysfs();
  ~FakeSysfs();
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  void AddInterface(const std::string& name, uint32_t index, uint32_t type, uint32_t flags);
  void SetFlags(const std::string& name, uint32_t flags);
  // Writes any text into one attribute file of an interface.
  void SetAttribute(const std::string& name, const std::string& attribute, const std::string& text);
  void RemoveAttribute(const std::string& name, const std::string& attribute);
  void RemoveInterface(const std::string& name);

  const std::string& Root() const { return folder_.Path(); }

 private:
  std::string Interface(const std::string& name) const;

  ScratchFolder folder_;
};

}  // namespace pcs::testing

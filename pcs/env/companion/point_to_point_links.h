// pcs/env/companion/point_to_point_links.h
//
// The machine's point-to-point network links (interfaces of the PPP type) as
// the kernel lists them under <sysfs root>/class/net, which is how the
// companion library sees dial-up connections on Linux.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pcs::companion {

struct PointToPointLink {
  uint32_t index;    // the interface index
  std::string name;  // the interface name, "ppp0"
  bool up;           // administratively up and running
};

// The sysfs root the links are read from: PCS_SYSFS_ROOT when it is set and
// not empty, "/sys" otherwise.
std::string SysfsRoot();

// Every PPP interface under root, in order of interface index; interfaces of
// other types and entries that cannot be read are left out. 1, or 0 when the
// list of interfaces itself cannot be read.
int ReadPointToPointLinks(const std::string& root, std::vector<PointToPointLink>* links);

}  // namespace pcs::companion

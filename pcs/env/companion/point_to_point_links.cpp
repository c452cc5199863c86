#include "pcs/env/companion/point_to_point_links.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace pcs::companion {
namespace {

constexpr unsigned long kPppType = 512;              // ARPHRD_PPP
constexpr unsigned long kUpAndRunning = 0x1 | 0x40;  // IFF_UP | IFF_RUNNING

// The first word of a one-line attribute file, read as a number in `base` (0:
// as its prefix says); false when the file or the number cannot be read.
bool ReadNumber(const std::filesystem::path& file, int base, unsigned long* value) {
  std::ifstream in(file);
  std::string word;
  if (!(in >> word)) return false;
  char* end = nullptr;
  *value = std::strtoul(word.c_str(), &end, base);
  return end != word.c_str() && *end == '\0';
}

}  // namespace

std::string SysfsRoot() {
  const char* root = std::getenv("PCS_SYSFS_ROOT");
  return root != nullptr && root[0] != '\0' ? std::string(root) : std::string("/sys");
}

int ReadPointToPointLinks(const std::string& root, std::vector<PointToPointLink>* links) {
  links->clear();
  std::error_code error;
  std::filesystem::directory_iterator it(std::filesystem::path(root) / "class" / "net", error);
  if (error) return 0;
  for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) return 0;
    const std::filesystem::path& interface = it->path();
    unsigned long type = 0, index = 0, flags = 0;
    // An interface that goes away while it is read is simply not listed.
    if (!ReadNumber(interface / "type", 10, &type) || type != kPppType) continue;
    if (!ReadNumber(interface / "ifindex", 10, &index) || index == 0 || index > 0xFFFFFFFFul) {
      continue;
    }
    if (!ReadNumber(interface / "flags", 0, &flags)) continue;
    links->push_back(PointToPointLink{static_cast<uint32_t>(index), interface.filename().string(),
                                      (flags & kUpAndRunning) == kUpAndRunning});
  }
  std::sort(links->begin(), links->end(),
            [](const PointToPointLink& a, const PointToPointLink& b) { return a.index < b.index; });
  return 1;
}

}  // namespace pcs::companion

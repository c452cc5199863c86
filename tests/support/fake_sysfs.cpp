/*
 * Keeps a scratch tree in which an interface is a folder under class/net and an attribute is a
 * one-file text. The constructor builds the tree before pointing the environment variable at it,
 * and attribute writes, flags included, go through SetAttribute. File system errors are not
 * reported to the caller.
 */
#include "tests/support/fake_sysfs.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "tests/support/environment.h"

namespace pcs::testing {

FakeSysfs::FakeSysfs() {
  std::error_code error;
  std::filesystem::create_directories(folder_.Path() + "class/net", error);
  SetEnvironment("PCS_SYSFS_ROOT", folder_.Path().c_str());
}

FakeSysfs::~FakeSysfs() { UnsetEnvironment("PCS_SYSFS_ROOT"); }

std::string FakeSysfs::Interface(const std::string& name) const {
  return folder_.Path() + "class/net/" + name;
}

void FakeSysfs::AddInterface(const std::string& name, uint32_t index, uint32_t type,
                             uint32_t flags) {
  std::error_code error;
  std::filesystem::create_directories(Interface(name), error);
  SetAttribute(name, "ifindex", std::to_string(index));
  SetAttribute(name, "type", std::to_string(type));
  SetFlags(name, flags);
}

void FakeSysfs::SetFlags(const std::string& name, uint32_t flags) {
  char text[16];
  // Hexadecimal with its prefix: 4305 becomes 0x10d1. The longest text, 0xffffffff, takes 11 bytes
  // with its terminator.
  std::snprintf(text, sizeof text, "0x%x", flags);
  SetAttribute(name, "flags", text);
}

void FakeSysfs::SetAttribute(const std::string& name, const std::string& attribute,
                             const std::string& text) {
  const std::string file = Interface(name) + "/" + attribute;
  // The unnamed stream closes at the end of this statement, so the text is written out before the
  // rename.
  std::ofstream(file + ".next", std::ios::trunc) << text << '\n';
  std::error_code error;
  std::filesystem::rename(file + ".next", file, error);
}

void FakeSysfs::RemoveAttribute(const std::string& name, const std::string& attribute) {
  std::error_code error;
  std::filesystem::remove(Interface(name) + "/" + attribute, error);
}

void FakeSysfs::RemoveInterface(const std::string& name) {
  std::error_code error;
  std::filesystem::remove_all(Interface(name), error);
}

}  // namespace pcs::testing

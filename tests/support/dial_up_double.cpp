#include "tests/support/dial_up_double.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "pcs/platform/dynamic_library.h"
#include "tests/support/environment.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace pcs::testing {
namespace {

constexpr char kFolderVariable[] = "PCS_COMPANION_DOUBLE_FOLDER";

[[maybe_unused]] std::string Canonical(const std::string& path) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  return error ? path : canonical.string();
}

}  // namespace

DialUpDouble::DialUpDouble() {
  SetEnvironment(kFolderVariable, folder_.Path().c_str());
  // An executable file of its own stands for the installed PPP daemon.
  const std::string daemon = folder_.Path() + "pppd";
  std::ofstream(daemon) << "#!/bin/sh\n";
  std::error_code error;
  std::filesystem::permissions(daemon, std::filesystem::perms::owner_all, error);
  SetDialUpServiceInstalled(true);
  UseCompanion(Companion::kDouble);
  Script(DialUpScript{});
}

DialUpDouble::~DialUpDouble() {
  platform::SetDialUpServiceFile(nullptr);
  platform::SetCompanionLibraryFile(nullptr);
  UnsetEnvironment(kFolderVariable);
}

void DialUpDouble::SetDialUpServiceInstalled(bool installed) {
  platform::SetDialUpServiceFile((folder_.Path() + (installed ? "pppd" : "no-pppd")).c_str());
}

void DialUpDouble::UseCompanion(Companion companion) {
  platform::SetCompanionLibraryFile(PathOf(companion).c_str());
}

void DialUpDouble::Script(const DialUpScript& script) {
  // Written aside and renamed into place, so the double never reads half a script.
  const std::string next = folder_.Path() + "script.next";
  {
    std::ofstream out(next, std::ios::trunc);
    if (script.result) out << "result " << *script.result << '\n';
    if (script.count) out << "count " << *script.count << '\n';
    for (const DialUpConnection& c : script.connections) {
      out << "record " << c.hrasconn << ' ' << c.state << ' ' << c.statusResult << ' '
          << c.deviceType << '\n';
    }
  }
  // Windows refuses to replace a file that the double has open just then;
  // the next try comes a moment later.
  std::error_code error;
  for (int attempt = 0; attempt < 2000; ++attempt) {
    std::filesystem::rename(next, folder_.Path() + "script", error);
    if (!error) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<std::string> DialUpDouble::Calls() const {
  std::vector<std::string> calls;
  std::ifstream in(folder_.Path() + "calls");
  std::string line;
  // A line still being written has no end yet and is not counted.
  while (std::getline(in, line) && !in.eof()) calls.push_back(line);
  return calls;
}

int DialUpDouble::Enumerations() const {
  int count = 0;
  for (const std::string& call : Calls()) count += call == "enum" ? 1 : 0;
  return count;
}

std::vector<uint32_t> DialUpDouble::StatusCalls() const {
  std::vector<uint32_t> handles;
  for (const std::string& call : Calls()) {
    if (call.rfind("status ", 0) == 0) {
      handles.push_back(static_cast<uint32_t>(std::stoul(call.substr(7))));
    }
  }
  return handles;
}

std::string DialUpDouble::PathOf(Companion companion) {
  switch (companion) {
    case Companion::kDouble:
      return PCS_COMPANION_DOUBLE_PATH;
    case Companion::kDoubleWithoutStatus:
      return PCS_COMPANION_DOUBLE_WITHOUT_STATUS_PATH;
    case Companion::kReal:
      return PCS_COMPANION_PATH;
    case Companion::kMissing:
      break;
  }
  return std::string(PCS_COMPANION_DOUBLE_PATH) + ".missing";
}

#if defined(_WIN32)
// The loader knows its modules by their full paths and matches any form of one.
bool DialUpDouble::LibraryFileIsLoaded(const std::string& file) {
  HMODULE module = nullptr;
  return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, file.c_str(), &module) !=
         0;
}
#else
bool DialUpDouble::LibraryFileIsLoaded(const std::string& file) {
  const std::string path = Canonical(file);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash != std::string::npos && line.compare(slash, std::string::npos, path) == 0) {
      return true;
    }
  }
  return false;
}

#endif

}  // namespace pcs::testing

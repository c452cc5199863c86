/*
 * Finds spool files by the shape of their names, and gives tests a temporary folder of their own
 * that the library can be pointed at. File system calls use the error_code overloads, so a failure
 * shows up as an empty list or path. The two classes undo their work in their destructors; nested
 * overrides must end in reverse order for the first folder to come back.
 */
#include "tests/support/resource_census.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "pcs/common/byte_string.h"
#include "pcs/env/system_info.h"

namespace pcs::testing {
namespace {

// Empty text is refused, which is what rules out "tmp", "tmp_1" and "tmp12_".
bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// "tmp<digits>" or "tmp<digits>_<digits>", the two forms of spool name.
bool LooksLikeSpoolName(const std::string& name) {
  if (name.rfind("tmp", 0) != 0) return false;
  const std::string rest = name.substr(3);
  const size_t underscore = rest.find('_');
  if (underscore == std::string::npos) return AllDigits(rest);
  // Splits at the first underscore only: "12_1_2" gives "12" and "1_2", and the second part fails.
  return AllDigits(rest.substr(0, underscore)) && AllDigits(rest.substr(underscore + 1));
}

}  // namespace

std::vector<std::string> SpoolFilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    if (LooksLikeSpoolName(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

ScratchFolder::ScratchFolder() {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return;
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate = base / ("pcs-test-" + std::to_string(random()));
    // An existing folder makes create_directory return false without an error, so the next random
    // name is tried and a folder is never shared.
    if (std::filesystem::create_directory(candidate, error) && !error) {
      path_ = candidate.string() + "/";
      return;
    }
  }
}

ScratchFolder::~ScratchFolder() {
  if (path_.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

const std::string& ScratchFolder::Path() const { return path_; }

TempFolderOverride::TempFolderOverride(const std::string& folder)
    : previous_(LibrarySystemInfo().TempFolder().Text() != nullptr
                    ? LibrarySystemInfo().TempFolder().Text()
                    : "") {
  LibrarySystemInfo().SetTempFolder(ByteString(folder.c_str()));
}

TempFolderOverride::~TempFolderOverride() {
  LibrarySystemInfo().SetTempFolder(ByteString(previous_.c_str()));
}

}  // namespace pcs::testing

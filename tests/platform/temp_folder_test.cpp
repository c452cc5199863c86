/*
 * Checks that TempFolderPath writes the value of TMPDIR, or /tmp when that is unset or empty, with
 * one separator added if none ends it. The path is neither tidied nor made absolute.
 */
#include "pcs/platform/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace pcs::platform {
namespace {

// nullptr: TMPDIR not set.
void SetTmpdir(const char* value) {
  if (value == nullptr) {
    unsetenv("TMPDIR");
  } else {
    // The 1 replaces an existing value, which the cases need as they set the variable again and
    // again.
    setenv("TMPDIR", value, 1);
  }
}

TEST(TempFolderPath, TakesTmpdirElseTmpAndEndsInASeparator) {
  const struct {
    const char* tmpdir;
    const char* path;
  } cases[] = {
      {nullptr, "/tmp/"},
      {"", "/tmp/"},
      {"/var/spool/user", "/var/spool/user/"},
      {"/var/spool/user/", "/var/spool/user/"},
      {"/var//odd/../x//", "/var//odd/../x//"},  // taken as it is
      {"relative", "relative/"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SetTmpdir(c.tmpdir);
    char area[64];
    const uint32_t length = TempFolderPath(area, sizeof area);
    EXPECT_EQ(length, std::string(c.path).size()) << c.path;
    EXPECT_STREQ(area, c.path);
  }
}

TEST(TempFolderPath, AnAreaTooSmallGetsNothingAndTheSizeItNeeds) {
  SetTmpdir("/var/x");  // "/var/x/": 7 characters and the terminator
  // On success the result leaves out the terminator, 7; on failure it counts it, 8. A result below
  // the area size therefore means that the path was written.
  const struct {
    uint32_t areaSize;
    uint32_t result;
    const char* content;
  } cases[] = {
      {8, 7, "/var/x/"},
      {7, 8, "untouched"},
      {1, 8, "untouched"},
      {0, 8, "untouched"},
  };
  for (const auto& c : cases) {
    char area[16] = "untouched";
    EXPECT_EQ(TempFolderPath(area, c.areaSize), c.result) << c.areaSize;
    EXPECT_STREQ(area, c.content) << c.areaSize;
  }
  EXPECT_EQ(TempFolderPath(nullptr, 100), 8u);
}

}  // namespace
}  // namespace pcs::platform

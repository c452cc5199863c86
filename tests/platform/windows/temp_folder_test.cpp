/*
 * Checks the temporary folder path taken from TMP: its closing backslash, the returned length and
 * the handling of an area that is too small. Each case sets TMP itself before it asks, so none
 * depends on the machine's own value.
 */
#include "pcs/platform/temp_folder.h"

#include <gtest/gtest.h>

#include <string>

#include "pcs/env/system_info.h"
#include "tests/support/environment.h"

namespace pcs::platform {
namespace {

using testing::SetEnvironment;

// TMP names the folder; the path always ends in a backslash.
TEST(TempFolderPath, TakesTmpAndEndsInABackslash) {
  const struct {
    const char* tmp;
    const char* path;
  } cases[] = {
      {"C:\\pcs-temp\\", "C:\\pcs-temp\\"},
      {"C:\\pcs-temp", "C:\\pcs-temp\\"},
      {"C:\\", "C:\\"},
  };
  for (const auto& c : cases) {
    SetEnvironment("TMP", c.tmp);
    char area[64];
    const uint32_t length = TempFolderPath(area, sizeof area);
    EXPECT_EQ(length, std::string(c.path).size()) << c.tmp;
    EXPECT_STREQ(area, c.path) << c.tmp;
    // The library's system information gathers the same folder.
    EXPECT_STREQ(SystemInfo().TempFolder().Text(), c.path) << c.tmp;
  }
}

TEST(TempFolderPath, AnAreaTooSmallGetsNothingAndTheSizeItNeeds) {
  SetEnvironment("TMP", "C:\\x");  // "C:\x\": 5 characters and the terminator
  // Success returns the length without the terminator, failure the size with it: 6 bytes of room
  // give 5, while 5 bytes give 6 and leave the area as it was.
  const struct {
    uint32_t areaSize;
    uint32_t result;
    const char* content;
  } cases[] = {
      {6, 5, "C:\\x\\"},
      {5, 6, "untouched"},
      {0, 6, "untouched"},
  };
  for (const auto& c : cases) {
    char area[16] = "untouched";
    EXPECT_EQ(TempFolderPath(area, c.areaSize), c.result) << c.areaSize;
    EXPECT_STREQ(area, c.content) << c.areaSize;
  }
  // A null area only asks for the size, whatever room is claimed.
  EXPECT_EQ(TempFolderPath(nullptr, 100), 6u);
}

}  // namespace
}  // namespace pcs::platform

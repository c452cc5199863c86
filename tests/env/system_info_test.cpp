/*
 * Checks the two things SystemInfo gathers: a platform code worked out from a version word, and
 * the temporary folder. The code comes from a static function and can be tested with words of any
 * system, while the folder depends on the environment, which the tests set before they build an
 * object.
 */
#include "pcs/env/system_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pcs/platform/platform_version.h"

namespace pcs {
namespace {

TEST(SystemInfo, PlatformCodesFromTheVersionWord) {
  // The low byte is the major version, the next byte the minor, and a clear top bit marks the NT
  // family. So 0x0A280105 is NT 5.1 and gives 0x40, while 0x80000005 has the same major version
  // but the top bit set and gives 0.
  const struct {
    const char* system;
    uint32_t word;
    int32_t platform;
  } cases[] = {
      {"Windows 3.1 with Win32s", 0x80000A03u, 1},
      {"Windows 95", 0xC3B60004u, 2},
      {"Windows 98", 0xC0000A04u, 2},
      {"Windows Me", 0xC0005A04u, 2},
      {"NT 3.51", 0x04213303u, 0x10},
      {"NT 4.0", 0x05650004u, 0x20},
      {"Windows 2000", 0x08930005u, 0x40},
      {"Windows XP", 0x0A280105u, 0x40},
      {"Vista", 0x17700006u, 0},
      {"Windows 10", 0x4A61000Au, 0},
      {"outside the NT family, major 5", 0x80000005u, 0},
      {"not Windows", 0u, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SystemInfo::PlatformFromVersion(c.word), c.platform) << c.system;
  }
  EXPECT_EQ(SystemInfo::PlatformFromVersion(platform::PlatformVersionWord()), 0);
}

#if !defined(_WIN32)
// The folder is gathered here although the platform code is 0, exactly as
// the system names it, and only when it fits the area. (TMPDIR names it on
// Linux; tests/platform/windows/temp_folder_test.cpp has the Windows
// counterpart.)
TEST(SystemInfo, CollectTakesTheFolderAsTheSystemNamesIt) {
  const std::string longest(SystemInfo::kTempPathArea - 1, 'd');  // ends in '/' below
  // A missing final slash is added, and an empty TMPDIR falls back to /tmp/. The two long cases
  // sit on either side of the limit: with its terminating zero, the first fills the area exactly
  // and the second needs one byte more.
  const struct {
    std::string tmpdir;
    int collected;
    std::string folder;
  } cases[] = {
      {"/var/spool/user/", 1, "/var/spool/user/"},
      {"/var/spool/user", 1, "/var/spool/user/"},
      {"", 1, "/tmp/"},
      {longest.substr(1) + "/", 1, longest.substr(1) + "/"},
      {longest + "/", 0, ""},
  };
  for (const auto& c : cases) {
    setenv("TMPDIR", c.tmpdir.c_str(), 1);
    SystemInfo info;
    EXPECT_EQ(info.Platform(), 0);
    // Read before Collect is called, so the constructor must have gathered the folder already.
    EXPECT_EQ(info.TempFolder().Text(), c.folder) << c.tmpdir.size();
    EXPECT_EQ(info.Collect(), c.collected) << c.tmpdir.size();
    EXPECT_EQ(info.TempFolder().Text(), c.folder) << c.tmpdir.size();
  }
}

TEST(SystemInfo, ACollectThatFailsLeavesNoOldFolder) {
  setenv("TMPDIR", "/var/first/", 1);
  SystemInfo info;
  ASSERT_STREQ(info.TempFolder().Text(), "/var/first/");
  // The name alone fills the area, leaving no byte for the terminating zero.
  setenv("TMPDIR", std::string(SystemInfo::kTempPathArea, 'd').c_str(), 1);
  EXPECT_EQ(info.Collect(), 0);
  EXPECT_STREQ(info.TempFolder().Text(), "");
}

#endif  // !_WIN32

TEST(LibrarySystemInfo, IsOneInstanceWhoseFolderATestCanSet) {
  SystemInfo& info = LibrarySystemInfo();
  EXPECT_EQ(&info, &LibrarySystemInfo());
  EXPECT_EQ(info.Platform(), 0);
  EXPECT_GT(info.TempFolder().Length(), 0u);
  const std::string gathered = info.TempFolder().Text();

  info.SetTempFolder(ByteString("/somewhere/else/"));
  EXPECT_STREQ(LibrarySystemInfo().TempFolder().Text(), "/somewhere/else/");
  // The instance is shared by the whole process, so the gathered folder is put back for whatever
  // test runs next.
  info.SetTempFolder(ByteString(gathered.c_str()));
}

}  // namespace
}  // namespace pcs

/*
 * Checks the census helpers against real files, folders and descriptors. Each test takes a state
 * before, changes something within a scope and compares again once the scope has ended, so the
 * destructors are under test as well.
 */
#include "tests/support/resource_census.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pcs/env/system_info.h"

namespace pcs::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SpoolFilesIn, ListsOnlyTheSpoolNameForms) {
  ScratchFolder folder;
  // The first three names are valid; each of the others breaks the form in one way, such as a
  // missing number, a second underscore, a capital letter or a suffix.
  for (const char* name : {"tmp1234", "tmp1234_1", "tmp7_1000", "tmp", "tmp_1", "tmpx", "tmp12_",
                           "tmp12_x", "tmp12_1_2", "Tmp12", "xtmp12", "tmp12.txt"}) {
    std::ofstream(folder.Path() + name) << "x";
  }
  std::filesystem::create_directory(folder.Path() + "tmp99");  // a folder of that form counts too
  EXPECT_THAT(SpoolFilesIn(folder.Path()),
              ElementsAre("tmp1234", "tmp1234_1", "tmp7_1000", "tmp99"));
  EXPECT_THAT(SpoolFilesIn(folder.Path() + "missing/"), IsEmpty());
}

TEST(OpenDescriptorCount, FollowsOpenAndClose) {
  const int before = OpenDescriptorCount();
  // Stops at -1, the answer for an unreadable count, which would make the comparisons below
  // meaningless.
  ASSERT_GT(before, 0);
  {
    std::ifstream file("/proc/self/status");
    ASSERT_TRUE(file.is_open());
    EXPECT_EQ(OpenDescriptorCount(), before + 1);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

// A file opened after many others that have been closed again sits far above
// the rest, and still counts.
TEST(OpenDescriptorCount, FindsAFileAboveManyClosedOnes) {
  ScratchFolder folder;
  const std::string name = folder.Path() + "file";
  // The temporary stream closes at the end of this statement, so it is not part of the count taken
  // next.
  std::ofstream(name) << "x";
  const int before = OpenDescriptorCount();
  std::vector<std::unique_ptr<std::ifstream>> files;
  for (int i = 0; i < 400; ++i) files.push_back(std::make_unique<std::ifstream>(name));
  // Keeps only the stream opened last. POSIX hands out the lowest free descriptor, so with all 400
  // open at once this one got a high number.
  files.erase(files.begin(), files.end() - 1);
  ASSERT_TRUE(files.back()->is_open());
  EXPECT_EQ(OpenDescriptorCount(), before + 1);
  files.clear();
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(ScratchFolder, IsFreshAndGoesWithEverythingInIt) {
  // Declared outside the block so that the path can still be checked after the folder object is
  // gone.
  std::string path;
  {
    ScratchFolder folder;
    ScratchFolder other;
    path = folder.Path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.back(), '/');
    EXPECT_NE(path, other.Path());
    EXPECT_TRUE(std::filesystem::is_empty(path));
    std::filesystem::create_directory(path + "inner");
    std::ofstream(path + "inner/file") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TempFolderOverride, PointsTheLibraryAtAFolderAndRestoresIt) {
  // A string copy, since the override replaces the text that the pointer refers to.
  const std::string gathered = LibrarySystemInfo().TempFolder().Text();
  {
    TempFolderOverride override("/scratch/");
    EXPECT_STREQ(LibrarySystemInfo().TempFolder().Text(), "/scratch/");
  }
  EXPECT_EQ(LibrarySystemInfo().TempFolder().Text(), gathered);
}

}  // namespace
}  // namespace pcs::testing

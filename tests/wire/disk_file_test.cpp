#include "pcs/wire/disk_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/file_contents.h"
#include "tests/support/resource_census.h"

namespace pcs {
namespace {

namespace fs = std::filesystem;
using testing::OpenDescriptorCount;
using testing::ReadWholeFile;
using testing::ScratchFolder;
using testing::WriteWholeFile;

TEST(DiskFile, ModesOnExistingAndMissingFiles) {
  const struct {
    int32_t mode;
    int opensExisting;
    const char* contentAfter;  // of a file that held "content"
    int opensMissing;
  } cases[] = {
      {DiskFile::kRead, 1, "content", 0},
      {DiskFile::kWrite, 1, "", 1},
      {DiskFile::kAppend, 1, "content", 1},
      {3, 0, "content", 0},
      {-1, 0, "content", 0},
  };
  for (const auto& c : cases) {
    ScratchFolder folder;
    const std::string existing = folder.Path() + "existing";
    const std::string missing = folder.Path() + "missing";
    ASSERT_TRUE(WriteWholeFile(existing, "content"));
    DiskFile file;

    EXPECT_EQ(file.Open(existing.c_str(), c.mode), c.opensExisting) << c.mode;
    EXPECT_EQ(file.Handle() != nullptr, c.opensExisting == 1) << c.mode;
    EXPECT_EQ(file.Mode(), c.opensExisting ? c.mode : DiskFile::kRead) << c.mode;
    EXPECT_STREQ(file.Name().Text(), c.opensExisting ? existing.c_str() : "") << c.mode;
    file.Close();
    EXPECT_EQ(ReadWholeFile(existing), c.contentAfter) << c.mode;

    EXPECT_EQ(file.Open(missing.c_str(), c.mode), c.opensMissing) << c.mode;
    EXPECT_EQ(fs::exists(missing), c.opensMissing == 1) << c.mode;
  }
}

TEST(DiskFile, CloseAndReopenReleaseTheOldFile) {
  ScratchFolder folder;
  const std::string first = folder.Path() + "first";
  const std::string second = folder.Path() + "second";
  const int descriptors = OpenDescriptorCount();
  {
    DiskFile file;
    EXPECT_EQ(file.Close(), 1);  // closing a closed file is fine
    ASSERT_EQ(file.Open(first.c_str(), DiskFile::kWrite), 1);
    ASSERT_EQ(file.Open(second.c_str(), DiskFile::kAppend), 1);
    EXPECT_EQ(OpenDescriptorCount(), descriptors + 1);
    EXPECT_STREQ(file.Name().Text(), second.c_str());

    // A failed open still closes what was open.
    EXPECT_EQ(file.Open((folder.Path() + "missing").c_str(), DiskFile::kRead), 0);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    EXPECT_STREQ(file.Name().Text(), "");

    ASSERT_EQ(file.Open(first.c_str(), DiskFile::kRead), 1);
    EXPECT_EQ(file.Close(), 1);
    EXPECT_EQ(file.Handle(), nullptr);
    EXPECT_EQ(file.Mode(), DiskFile::kRead);
    EXPECT_STREQ(file.Name().Text(), "");
    ASSERT_EQ(file.Open(first.c_str(), DiskFile::kRead), 1);
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors);  // the destructor closed it
}

}  // namespace
}  // namespace pcs

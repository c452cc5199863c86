/*
 * Checks that MapWholeFile gives a writable view of a whole file, that changes made through the
 * view are in the file once the mapping is closed, and that unsuitable files yield null without
 * leaking a descriptor. The mapping has a life of its own: the file handle may be closed first,
 * but CloseMapping is still owed.
 */
#include "pcs/platform/file_mapping.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/file_contents.h"
#include "tests/support/resource_census.h"

namespace pcs::platform {
namespace {

using testing::OpenDescriptorCount;
using testing::ReadWholeFile;
using testing::ScratchFolder;
using testing::WriteWholeFile;

TEST(MapWholeFile, WritesThroughTheViewLandInTheFile) {
  ScratchFolder folder;
  const std::string name = folder.Path() + "mapped";
  ASSERT_TRUE(WriteWholeFile(name, std::string(20000, '.')));

  FileHandle file = FileOpenReadWrite(name.c_str());
  ASSERT_NE(file, nullptr);
  MappingHandle mapping = MapWholeFile(file);
  ASSERT_NE(mapping, nullptr);
  // The size is the file's exact length: 20000 is no multiple of the usual 4096-byte page, so a
  // size rounded up to whole pages would show here.
  ASSERT_EQ(MappingSize(mapping), 20000u);
  EXPECT_EQ(MappingView(mapping)[19999], '.');
  // The mapping outlives the handle it was made from.
  EXPECT_EQ(FileClose(file), 1);
  std::memcpy(MappingView(mapping), "head", 4);
  // 19996 + 4 = 20000, so this fills the last four bytes of the view and no more.
  std::memcpy(MappingView(mapping) + 19996, "tail", 4);
  EXPECT_EQ(CloseMapping(mapping), 1);

  const std::string content = ReadWholeFile(name);
  EXPECT_EQ(content.substr(0, 5), "head.");
  EXPECT_EQ(content.substr(19995), ".tail");
}

TEST(MapWholeFile, RefusesWhatCannotBeMappedForWriting) {
  ScratchFolder folder;
  const std::string empty = folder.Path() + "empty";
  const std::string full = folder.Path() + "full";
  ASSERT_TRUE(WriteWholeFile(empty, ""));
  ASSERT_TRUE(WriteWholeFile(full, "bytes"));
  const struct {
    const char* what;
    std::string name;
    // Each row brings its own opener because a folder can be opened for reading only; the open
    // must succeed so that the refusal comes from the mapping.
    FileHandle (*open)(const char*);
  } cases[] = {
      {"empty file", empty, FileOpenReadWrite},
      {"device", "/dev/null", FileOpenReadWrite},
      {"opened for reading only", full, FileOpenRead},
      {"folder", folder.Path(), FileOpenRead},
  };
  const int descriptors = OpenDescriptorCount();
  for (const auto& c : cases) {
    FileHandle file = c.open(c.name.c_str());
    ASSERT_NE(file, nullptr) << c.what;
    EXPECT_EQ(MapWholeFile(file), nullptr) << c.what;
    FileClose(file);
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  EXPECT_EQ(MapWholeFile(nullptr), nullptr);
  EXPECT_EQ(MappingView(nullptr), nullptr);
  EXPECT_EQ(MappingSize(nullptr), 0u);
  EXPECT_EQ(CloseMapping(nullptr), 0);
}

}  // namespace
}  // namespace pcs::platform

/*
 * Tests the calls that take a spool file through its life in a real folder: create, set its
 * length, map, unmap and delete, where 1 means done and 0 means failed. Each test works in a
 * ScratchFolder of its own. Descriptor counts taken before and after a call show a leaked handle
 * that the return value alone would hide. The memory tests arm an allocation failure one step
 * later on each pass, until the call gets through.
 */
#include "pcs/wire/spool_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "pcs/common/allocation.h"
#include "tests/support/file_contents.h"
#include "tests/support/resource_census.h"

namespace pcs {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using testing::OpenDescriptorCount;
using testing::ReadWholeFile;
using testing::ScratchFolder;
using testing::SpoolFilesIn;
using testing::WriteWholeFile;

TEST(CreateSpoolFile, MakesANewEmptyFileAndClosesIt) {
  ScratchFolder folder;
  const std::string name = folder.Path() + "tmp1234";
  // The count is taken before the call, so that the check after it shows whether the call kept the
  // new file open.
  const int descriptors = OpenDescriptorCount();
  EXPECT_EQ(CreateSpoolFile(name.c_str()), 1);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  EXPECT_TRUE(fs::is_regular_file(name));
  EXPECT_EQ(fs::file_size(name), 0u);
#if !defined(_WIN32)  // a Windows file takes its folder's access rights: no mode bits
  // Reply data is nobody else's business.
  EXPECT_EQ(fs::status(name).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(CreateSpoolFile, AnExistingNameFailsAndIsLeftAlone) {
  ScratchFolder folder;
  const std::string name = folder.Path() + "tmp1234";
  // The file holds text, so a create that opened and emptied an existing file would show in the
  // contents as well as in the result.
  ASSERT_TRUE(WriteWholeFile(name, "leftover"));
  EXPECT_EQ(CreateSpoolFile(name.c_str()), 0);
  EXPECT_EQ(ReadWholeFile(name), "leftover");

  // A missing folder is not made on the way, and an empty or null name is an ordinary failure with
  // result 0, not a crash.
  EXPECT_EQ(CreateSpoolFile((folder.Path() + "no/such/folder/tmp1").c_str()), 0);
  EXPECT_EQ(CreateSpoolFile(""), 0);
  EXPECT_EQ(CreateSpoolFile(nullptr), 0);
}

// A file made whose handle could not be had would be a stray file nobody
// knows of.
TEST(CreateSpoolFile, RunningOutOfMemoryLeavesNoFile) {
  ScratchFolder folder;
  const std::string name = folder.Path() + "tmp1234";
  const int descriptors = OpenDescriptorCount();
  // Pass 0 fails the first allocation, pass 1 the second, and so on. The loop has no end condition
  // of its own: it ends on the first pass in which the armed failure was not reached.
  for (long skip = 0;; ++skip) {
    FailAllocationAfter(skip);
    const int made = CreateSpoolFile(name.c_str());
    // Asked before the disarming below, which would wipe out the answer.
    const bool untouched = AllocationFailurePending();
    // Disarmed before the checks, so that a failure still armed cannot strike in the test's own
    // code.
    FailAllocationAfter(-1);
    // The file must exist exactly when the call reported success. A stray file would also spoil
    // the next pass, which uses the same name and would fail because it exists.
    EXPECT_EQ(fs::exists(name), made == 1) << skip;
    EXPECT_EQ(OpenDescriptorCount(), descriptors) << skip;
    if (untouched) {
      EXPECT_EQ(made, 1);
      break;
    }
    EXPECT_EQ(made, 0);
    // Bounds the loop: a call that still fails with ten allocations let through ends the test
    // instead of running on for ever.
    ASSERT_LT(skip, 10);
  }
}

TEST(SetFileLength, GivesExactlyThatLength) {
  ScratchFolder folder;
  const std::string name = folder.Path() + "tmp1";
  ASSERT_TRUE(WriteWholeFile(name, "old content that must go"));
  // The order matters: from 24 bytes the file grows to 10241, shrinks to 5, is emptied, and then
  // grows from nothing to 64 MiB (67108864 bytes).
  for (uint32_t length : {10241u, 5u, 0u, 64u << 20}) {
    EXPECT_EQ(SetFileLength(name.c_str(), length), 1) << length;
    EXPECT_EQ(fs::file_size(name), length);
  }
  // The file has been cut to 0 and grown again by now, so its first five bytes are filler. They
  // must read as zeros and not as "old c".
  ASSERT_EQ(SetFileLength(name.c_str(), 5), 1);
  EXPECT_EQ(ReadWholeFile(name), std::string(5, '\0'));
}

// A Content-Length of -2 read as unsigned must not become a 4 GiB file.
TEST(SetFileLength, LengthsOfTwoGigabytesAndMoreFail) {
  ScratchFolder folder;
  const std::string name = folder.Path() + "tmp1";
  ASSERT_EQ(CreateSpoolFile(name.c_str()), 1);
  const int descriptors = OpenDescriptorCount();
  // The first value is 2 to the 31st, the lowest length that must be refused. The other two are -2
  // and -1 read as unsigned.
  for (uint32_t length : {0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    EXPECT_EQ(SetFileLength(name.c_str(), length), 0) << length;
    // The file was made empty, so a size of 0 shows that the refused length did not change it, not
    // even in part.
    EXPECT_EQ(fs::file_size(name), 0u) << length;
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  EXPECT_EQ(SetFileLength((folder.Path() + "no/such/tmp1").c_str(), 1), 0);
  EXPECT_EQ(SetFileLength("", 1), 0);
}

TEST(MapFile, TheViewIsTheFileAndUnmapReleasesAll) {
  ScratchFolder folder;
  const std::string name = folder.Path() + "tmp1";
  ASSERT_EQ(CreateSpoolFile(name.c_str()), 1);
  // 10241 is one byte more than 10 KiB and no multiple of a 4096-byte page, so a size rounded up
  // to whole pages would be caught below.
  ASSERT_EQ(SetFileLength(name.c_str(), 10241), 1);
  const int descriptors = OpenDescriptorCount();

  platform::FileHandle file = nullptr;
  platform::MappingHandle mapping = nullptr;
  uint8_t* view = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(MapFile(name.c_str(), &file, &mapping, &view, &size), 1);
  EXPECT_NE(file, nullptr);
  EXPECT_NE(mapping, nullptr);
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(size, 10241u);
  // Writes through the whole view, up to the last byte that the reported size allows. The contents
  // are read back after the unmapping, which shows that the view writes to the file and is no
  // private copy.
  std::memset(view, 'b', size);

  EXPECT_EQ(UnmapFile(file, mapping, view), 1);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  EXPECT_EQ(ReadWholeFile(name), std::string(10241, 'b'));
  // Deleting comes after UnmapFile, once the handle, the mapping and the view have been released.
  EXPECT_EQ(DeleteSpoolFile(name.c_str()), 1);
  EXPECT_THAT(SpoolFilesIn(folder.Path()), IsEmpty());
}

TEST(MapFile, FailsWithNothingOpenAndNothingSet) {
  ScratchFolder folder;
  const std::string empty = folder.Path() + "empty";
  ASSERT_TRUE(WriteWholeFile(empty, ""));
  // Each case is something that cannot be mapped, with a word for the failure message that tells
  // which one it was.
  const struct {
    const char* what;
    std::string name;
  } cases[] = {
      {"empty file", empty},   {"missing file", folder.Path() + "missing"},
      {"device", "/dev/null"}, {"folder", folder.Path()},
      {"empty name", ""},
  };
  const int descriptors = OpenDescriptorCount();
  for (const auto& c : cases) {
    // The outputs start with values that are neither null nor 0, so the checks below pass only if
    // MapFile itself resets them on failure.
    auto file = reinterpret_cast<platform::FileHandle>(1);
    auto mapping = reinterpret_cast<platform::MappingHandle>(1);
    uint8_t stale = 0;
    uint8_t* view = &stale;
    uint32_t size = 7;
    EXPECT_EQ(MapFile(c.name.c_str(), &file, &mapping, &view, &size), 0) << c.what;
    EXPECT_EQ(file, nullptr) << c.what;
    EXPECT_EQ(mapping, nullptr) << c.what;
    EXPECT_EQ(view, nullptr) << c.what;
    EXPECT_EQ(size, 0u) << c.what;
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  EXPECT_TRUE(fs::exists(empty));  // the caller deletes
}

// Whichever allocation fails on the way, MapFile either succeeds whole or
// leaves nothing open.
TEST(MapFile, RunningOutOfMemoryLeavesNothingOpen) {
  ScratchFolder folder;
  const std::string name = folder.Path() + "tmp1";
  ASSERT_TRUE(WriteWholeFile(name, "body"));
  const int descriptors = OpenDescriptorCount();
  bool succeeded = false;
  for (long skip = 0; !succeeded; ++skip) {
    // At most 20 passes, with 0 to 19 allocations let through. If MapFile has not succeeded by
    // then, the test stops.
    ASSERT_LT(skip, 20);
    platform::FileHandle file = nullptr;
    platform::MappingHandle mapping = nullptr;
    uint8_t* view = nullptr;
    uint32_t size = 0;
    FailAllocationAfter(skip);
    succeeded = MapFile(name.c_str(), &file, &mapping, &view, &size) == 1;
    FailAllocationAfter(-1);
    if (succeeded) {
      EXPECT_EQ(size, 4u);
      // The successful pass must release what it opened as well, because the descriptor check
      // below runs after both outcomes.
      EXPECT_EQ(UnmapFile(file, mapping, view), 1);
    } else {
      EXPECT_EQ(view, nullptr);
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors) << skip;
  }
}

TEST(UnmapFile, ANullViewDoesNothing) {
  ScratchFolder folder;
  const std::string name = folder.Path() + "tmp1";
  ASSERT_TRUE(WriteWholeFile(name, "body"));
  platform::FileHandle file = nullptr;
  platform::MappingHandle mapping = nullptr;
  uint8_t* view = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(MapFile(name.c_str(), &file, &mapping, &view, &size), 1);
  const int descriptors = OpenDescriptorCount();

  // A refused call leaves the file and the mapping with the caller: both are still open, and the
  // second call with the true view releases them.
  EXPECT_EQ(UnmapFile(file, mapping, nullptr), 0);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  // This write would crash if the refused call had taken the view away, and it must reach the file
  // as "Body".
  view[0] = 'B';  // still mapped
  EXPECT_EQ(UnmapFile(file, mapping, view), 1);
  EXPECT_EQ(ReadWholeFile(name), "Body");
}

TEST(DeleteSpoolFile, RemovesTheFileOnce) {
  ScratchFolder folder;
  const std::string name = folder.Path() + "tmp1";
  ASSERT_EQ(CreateSpoolFile(name.c_str()), 1);
  EXPECT_EQ(DeleteSpoolFile(name.c_str()), 1);
  EXPECT_FALSE(fs::exists(name));
  // The second delete finds no file and reports 0, so a caller can tell a removal from a name that
  // was already gone.
  EXPECT_EQ(DeleteSpoolFile(name.c_str()), 0);
  EXPECT_EQ(DeleteSpoolFile(nullptr), 0);
}

}  // namespace
}  // namespace pcs

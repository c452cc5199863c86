/*
 * Exercises the platform layer's file functions and compares what their handles report with what
 * std::filesystem and whole-file reads see under the same name. Each test works in a ScratchFolder
 * of its own, so names never clash and nothing depends on test order. Besides the normal results,
 * the tests pin down how refusals look: a null handle from the opening calls and 0 from the
 * others, with existing files and lengths left as they were. Counts of open descriptors reveal a
 * handle that was not given back.
 */
#include "pcs/platform/file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "tests/support/file_contents.h"
#include "tests/support/resource_census.h"

namespace pcs::platform {
namespace {

namespace fs = std::filesystem;
using testing::OpenDescriptorCount;
using testing::ReadWholeFile;
using testing::ScratchFolder;
using testing::WriteWholeFile;

TEST(FileCreateNew, MakesAPrivateEmptyFileStampedNow) {
  ScratchFolder folder;
  const std::string name = folder.Path() + "fresh";
  // Two seconds of slack on either side allow for file times that are coarser than the clock or
  // slightly apart from it.
  const auto before = fs::file_time_type::clock::now() - std::chrono::seconds(2);

  FileHandle file = FileCreateNew(name.c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(FileLength(file), 0);
  EXPECT_EQ(FileClose(file), 1);

  EXPECT_EQ(fs::file_size(name), 0u);
#if !defined(_WIN32)  // a Windows file takes its folder's access rights: no mode bits
  // The mask leaves the read, write and execute bits of owner, group and others; just the owner's
  // read and write may be set.
  EXPECT_EQ(fs::status(name).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  const auto written = fs::last_write_time(name);
  EXPECT_GE(written, before);
  EXPECT_LE(written, fs::file_time_type::clock::now() + std::chrono::seconds(2));
}

// Any existing entry refuses the name and stays as it was; a link must never
// lead the new file to its target.
TEST(FileCreateNew, RefusesEveryExistingEntry) {
  ScratchFolder folder;
  const std::string file = folder.Path() + "file";
  const std::string subfolder = folder.Path() + "folder";
  // A link whose target does not exist. Following it would create the target, so the check at the
  // end that the target is still absent proves that the link itself was refused.
  const std::string dangling = folder.Path() + "dangling";
  const std::string target = folder.Path() + "target";
  ASSERT_TRUE(WriteWholeFile(file, "keep me"));
  fs::create_directory(subfolder);
  std::vector<std::string> existing = {file, subfolder};
#if !defined(_WIN32)  // Windows makes links only with a privilege, Wine not at all
  fs::create_symlink(target, dangling);
  existing.push_back(dangling);
#endif

  // Taken once the entries are in place, so a difference later can come only from the refused
  // calls.
  const int descriptors = OpenDescriptorCount();
  for (const std::string& name : existing) {
    EXPECT_EQ(FileCreateNew(name.c_str()), nullptr) << name;
  }
  // Here the parent folder is missing, and it must not be created on the way.
  EXPECT_EQ(FileCreateNew((folder.Path() + "missing/x").c_str()), nullptr);
  EXPECT_EQ(FileCreateNew(""), nullptr);
  EXPECT_EQ(FileCreateNew(nullptr), nullptr);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);

  EXPECT_EQ(ReadWholeFile(file), "keep me");
  EXPECT_TRUE(fs::is_directory(subfolder));
  EXPECT_FALSE(fs::exists(target));
}

TEST(FileOpen, ModesTreatExistingAndMissingFiles) {
  using Opener = FileHandle (*)(const char*);
  const struct {
    const char* what;
    Opener open;
    bool opensMissing;  // makes the file when there is none
    bool keepsContent;  // an existing file's bytes survive
  } cases[] = {
      {"read", FileOpenRead, false, true},
      {"write", FileOpenWrite, true, false},
      {"append", FileOpenAppend, true, true},
      {"read-write", FileOpenReadWrite, false, true},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case; otherwise the file that write mode creates would no longer be
    // missing when append mode is tried.
    ScratchFolder folder;
    const std::string existing = folder.Path() + "existing";
    const std::string missing = folder.Path() + "missing";
    ASSERT_TRUE(WriteWholeFile(existing, "content"));

    FileHandle file = c.open(existing.c_str());
    ASSERT_NE(file, nullptr) << c.what;
    // "content" has 7 bytes. The length is read before anything is written, so 0 shows that
    // opening alone empties the file.
    EXPECT_EQ(FileLength(file), c.keepsContent ? 7 : 0) << c.what;
    FileClose(file);
    EXPECT_EQ(ReadWholeFile(existing), c.keepsContent ? "content" : "") << c.what;

    file = c.open(missing.c_str());
    EXPECT_EQ(file != nullptr, c.opensMissing) << c.what;
    EXPECT_EQ(fs::exists(missing), c.opensMissing) << c.what;
    // The handle is null for the modes that refuse a missing file; FileClose accepts that and
    // returns 0.
    FileClose(file);
  }
}

TEST(FileSetLength, GrowsShrinksAndReservesTheSpace) {
  ScratchFolder folder;
  const std::string name = folder.Path() + "sized";
  FileHandle file = FileOpenWrite(name.c_str());
  ASSERT_NE(file, nullptr);
  // Grows to a length that is no round block size, grows again to 1 MiB, then shrinks to 3 and to
  // nothing, all through one handle.
  for (int32_t length : {10241, 1 << 20, 3, 0}) {
    EXPECT_EQ(FileSetLength(file, length), 1) << length;
    EXPECT_EQ(FileLength(file), length);
    // Asked by name while the handle is still open, so the new length must be visible before the
    // close.
    EXPECT_EQ(fs::file_size(name), static_cast<uintmax_t>(length));
  }
  // A file that only claims its length would hold almost no blocks.
  ASSERT_EQ(FileSetLength(file, 1 << 20), 1);
  // The length alone would not tell a sparse file from a filled one; the space held on disk does.
  EXPECT_GE(FileReservedLength(file), 1 << 20);
  FileClose(file);
}

// A sparse length costs no disk until a range of it is reserved, and a
// reservation takes no more than it asked for, leaving length and zeros.
TEST(FileSetSparseLength, HoldsDiskOnlyWhereReserved) {
  ScratchFolder folder;
  const std::string name = folder.Path() + "sparse";
  ASSERT_TRUE(WriteWholeFile(name, ""));
  FileHandle file = FileOpenReadWrite(name.c_str());
  ASSERT_NE(file, nullptr);
  // 8 MiB, large enough that the reserved megabyte stands out clearly from the rest of the file.
  constexpr int32_t kLength = 8 << 20;
  ASSERT_EQ(FileSetSparseLength(file, kLength), 1);
  EXPECT_EQ(FileLength(file), kLength);
  EXPECT_LT(FileReservedLength(file), 1 << 20);

  // Reserves the second megabyte only. The upper bound of 3 MiB leaves room for rounding by the
  // file system but would catch a reservation of the whole 8 MiB.
  EXPECT_EQ(FileReserve(file, 1 << 20, 1 << 20), 1);
  EXPECT_GE(FileReservedLength(file), 1 << 20);
  EXPECT_LT(FileReservedLength(file), 3 << 20);
  EXPECT_EQ(FileLength(file), kLength);

  // Beyond the length nothing is reserved.
  EXPECT_EQ(FileReserve(file, kLength - 10, 11), 0);
  EXPECT_EQ(FileReserve(file, kLength + int64_t{1}, 1), 0);
  EXPECT_EQ(FileReserve(file, -1, 1), 0);
  EXPECT_EQ(FileLength(file), kLength);
  EXPECT_EQ(FileSetSparseLength(file, -1), 0);
  FileClose(file);
  EXPECT_EQ(FileReserve(nullptr, 0, 1), 0);
  // The slice runs from one byte before the reserved range to one byte after it, so both edges are
  // checked for zeros as well as the range itself.
  const std::string bytes = ReadWholeFile(name).substr((1 << 20) - 1, (1 << 20) + 2);
  EXPECT_EQ(bytes, std::string((1 << 20) + 2, '\0'));
}

TEST(FileSetLength, NegativeDistanceFailsAndChangesNothing) {
  ScratchFolder folder;
  const std::string name = folder.Path() + "sized";
  FileHandle file = FileOpenWrite(name.c_str());
  ASSERT_NE(file, nullptr);
  // A length other than 0, so that a refused call which still emptied the file would be noticed.
  ASSERT_EQ(FileSetLength(file, 100), 1);
  // INT32_MIN is included because it is the one value that cannot be negated in 32 bits.
  for (int32_t length : {-1, -2, INT32_MIN}) {
    EXPECT_EQ(FileSetLength(file, length), 0) << length;
    EXPECT_EQ(FileLength(file), 100);
  }
  FileClose(file);
  EXPECT_EQ(FileSetLength(nullptr, 1), 0);
}

TEST(FileIsDisk, OnlyRegularFilesCount) {
  ScratchFolder folder;
  const std::string regular = folder.Path() + "regular";
  ASSERT_TRUE(WriteWholeFile(regular, "x"));
  const struct {
    std::string name;
    int isDisk;
  } cases[] = {
      {regular, 1},
      {"/dev/null", 0},
      {folder.Path(), 0},
  };
  for (const auto& c : cases) {
    FileHandle file = FileOpenRead(c.name.c_str());
    // A device and a folder can both be opened for reading, so the open cannot tell them from a
    // regular file and FileIsDisk has to.
    ASSERT_NE(file, nullptr) << c.name;
    EXPECT_EQ(FileIsDisk(file), c.isDisk) << c.name;
    FileClose(file);
  }
  EXPECT_EQ(FileIsDisk(nullptr), 0);
}

TEST(RemoveFile, RemovesFilesOnly) {
  ScratchFolder folder;
  const std::string file = folder.Path() + "file";
  const std::string subfolder = folder.Path() + "folder";
  ASSERT_TRUE(WriteWholeFile(file, "x"));
  fs::create_directory(subfolder);

  EXPECT_EQ(RemoveFile(file.c_str()), 1);
  EXPECT_FALSE(fs::exists(file));
  // The file is gone by now, so the same call has nothing to remove and reports 0.
  EXPECT_EQ(RemoveFile(file.c_str()), 0);
  EXPECT_EQ(RemoveFile(subfolder.c_str()), 0);
  EXPECT_TRUE(fs::is_directory(subfolder));
  EXPECT_EQ(RemoveFile(""), 0);
  EXPECT_EQ(RemoveFile(nullptr), 0);
}

TEST(FileClose, ReleasesTheDescriptor) {
  ScratchFolder folder;
  const std::string name = folder.Path() + "file";
  const int descriptors = OpenDescriptorCount();
  FileHandle file = FileOpenWrite(name.c_str());
  ASSERT_NE(file, nullptr);
  // Shows that the count does react to an open file; without it, equal counts after the close
  // would prove little.
  EXPECT_EQ(OpenDescriptorCount(), descriptors + 1);
  EXPECT_EQ(FileClose(file), 1);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  EXPECT_EQ(FileClose(nullptr), 0);
}

}  // namespace
}  // namespace pcs::platform

#include "pcs/platform/dynamic_library.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "pcs/env/ras_companion.h"
#include "tests/support/dial_up_double.h"
#include "tests/support/resource_census.h"

namespace pcs::platform {
namespace {

using testing::DialUpDouble;

class DynamicLibraryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetDialUpServiceFile(nullptr);
    SetCompanionLibraryFile(nullptr);
  }

  testing::ScratchFolder scratch_;
};

// The Remote Access Service's own library is really loaded.
TEST_F(DynamicLibraryTest, DialUpServiceIsTheSystemsLibrary) {
  // Two spellings of one name: the match must not depend on case.
  for (const char* name : {"rasapi32.dll", "RasApi32.DLL"}) {
    LibraryHandle library = LibraryLoad(name);
    ASSERT_NE(library, nullptr) << name;
    EXPECT_NE(LibraryFind(library, "RasEnumConnectionsA"), nullptr);
    EXPECT_EQ(LibraryFind(library, "NoSuchFunction"), nullptr);
    EXPECT_EQ(LibraryFree(library), 1);
  }
}

// A stand-in file stands for the service when it is a regular file.
TEST_F(DynamicLibraryTest, AStandInFileStandsForTheService) {
  const std::string file = scratch_.Path() + "rasapi32";
  // One byte of text is no loadable image, yet the load is expected to succeed: being a regular
  // file is enough, and such a library has no exports to find.
  std::ofstream(file) << "x";
  std::filesystem::create_directory(scratch_.Path() + "folder");
  const struct {
    std::string standIn;
    bool installed;
  } cases[] = {
      {file, true},
      {scratch_.Path() + "folder", false},
      {scratch_.Path() + "none", false},
  };
  for (const auto& c : cases) {
    SetDialUpServiceFile(c.standIn.c_str());
    LibraryHandle library = LibraryLoad("rasapi32.dll");
    EXPECT_EQ(library != nullptr, c.installed) << c.standIn;
    // For the folder and the absent path the handle is null here, so this also pins down that a
    // lookup on null finds nothing and that freeing null gives 0.
    EXPECT_EQ(LibraryFind(library, "RasEnumConnectionsA"), nullptr);
    EXPECT_EQ(LibraryFree(library), c.installed ? 1 : 0);
  }
}

// With no stand-in the companion is looked for next to the module that holds
// PCS, which for this test is the test program itself.
TEST_F(DynamicLibraryTest, CompanionIsFoundNextToTheModuleThatHoldsPcs) {
  char program[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(nullptr, program, MAX_PATH), 0u);
  const std::string beside = (std::filesystem::path(program).parent_path() / "pcs.dll").string();
  // Were the file loaded already, the same check after LibraryLoad would prove nothing.
  ASSERT_FALSE(DialUpDouble::LibraryFileIsLoaded(beside));
  LibraryHandle library = LibraryLoad("pcs.dll");
  ASSERT_NE(library, nullptr);
  EXPECT_TRUE(DialUpDouble::LibraryFileIsLoaded(beside));
  EXPECT_NE(LibraryFind(library, kEnumConnectionsExport), nullptr);
  EXPECT_NE(LibraryFind(library, kGetConnectStatusExport), nullptr);
  EXPECT_EQ(LibraryFree(library), 1);
  EXPECT_FALSE(DialUpDouble::LibraryFileIsLoaded(beside));
}

TEST_F(DynamicLibraryTest, CompanionStandInIsTheOnlyFileTried) {
  // The test above finds a companion next to this program, so a null result here shows that there
  // is no falling back to it.
  SetCompanionLibraryFile(DialUpDouble::PathOf(DialUpDouble::Companion::kMissing).c_str());
  EXPECT_EQ(LibraryLoad("pcs.dll"), nullptr);
  SetCompanionLibraryFile(
      DialUpDouble::PathOf(DialUpDouble::Companion::kDoubleWithoutStatus).c_str());
  LibraryHandle library = LibraryLoad("PCS.DLL");
  ASSERT_NE(library, nullptr);
  EXPECT_TRUE(DialUpDouble::IsLoaded(DialUpDouble::Companion::kDoubleWithoutStatus));
  EXPECT_NE(LibraryFind(library, kEnumConnectionsExport), nullptr);
  // A missing export does not make the load fail; it shows only as a null lookup.
  EXPECT_EQ(LibraryFind(library, kGetConnectStatusExport), nullptr);
  EXPECT_EQ(LibraryFree(library), 1);
  EXPECT_FALSE(DialUpDouble::IsLoaded(DialUpDouble::Companion::kDoubleWithoutStatus));
  EXPECT_EQ(LibraryLoad(""), nullptr);
  EXPECT_EQ(LibraryLoad(nullptr), nullptr);
  EXPECT_EQ(LibraryLoad("pcs-no-such-library.dll"), nullptr);
}

// The companion over the Remote Access Service, which lists no connection
// on this machine: the exports keep their contracts for sizes and nulls.
TEST_F(DynamicLibraryTest, TheCompanionAsksTheRemoteAccessService) {
  SetCompanionLibraryFile(DialUpDouble::PathOf(DialUpDouble::Companion::kReal).c_str());
  LibraryHandle library = LibraryLoad("pcs.dll");
  ASSERT_NE(library, nullptr);
  auto enumerate =
      reinterpret_cast<RasEnumConnectionsFunc>(LibraryFind(library, kEnumConnectionsExport));
  auto status =
      reinterpret_cast<RasGetConnectStatusFunc>(LibraryFind(library, kGetConnectStatusExport));
  ASSERT_NE(enumerate, nullptr);
  ASSERT_NE(status, nullptr);

  RASCONN records[2];
  std::memset(records, 0, sizeof records);
  records[0].dwSize = sizeof(RASCONN);
  uint32_t size = sizeof records;
  uint32_t count = 99;
  // On return size holds the bytes needed, which is 0 for no connections; the 99 put into count
  // shows that it is really written.
  EXPECT_EQ(enumerate(records, &size, &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(size, 0u);
  records[0].dwSize = 100;
  EXPECT_EQ(enumerate(records, &size, &count), RAS_ERROR_INVALID_SIZE);
  EXPECT_EQ(enumerate(records, nullptr, &count), RAS_ERROR_INVALID_PARAMETER);
  RASCONNSTATUS state{};
  state.dwSize = 100;
  // No connection was listed, so 1 names none; the wrong structure size is still what gets
  // reported.
  EXPECT_EQ(status(1, &state), RAS_ERROR_INVALID_SIZE);
  EXPECT_EQ(status(1, nullptr), RAS_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(LibraryFree(library), 1);
}

}  // namespace
}  // namespace pcs::platform

#include "pcs/platform/dynamic_library.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pcs/common/allocation.h"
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

// The dial-up service counts as installed exactly where its daemon is an
// executable file; what is loaded for it has no functions.
TEST_F(DynamicLibraryTest, DialUpServiceIsThereWhereItsDaemonIs) {
  namespace fs = std::filesystem;
  const std::string daemon = scratch_.Path() + "pppd";
  const std::string plain = scratch_.Path() + "plain";
  std::ofstream(daemon) << "#!/bin/sh\n";
  std::ofstream(plain) << "not a program\n";
  fs::permissions(daemon, fs::perms::owner_all);
  fs::create_directory(scratch_.Path() + "folder");
  const struct {
    std::string standIn;
    bool installed;
  } cases[] = {
      {daemon, true},
      {plain, false},                       // not executable
      {scratch_.Path() + "folder", false},  // not a file
      {scratch_.Path() + "none", false},
  };
  for (const auto& c : cases) {
    SetDialUpServiceFile(c.standIn.c_str());
    for (const char* name : {"rasapi32.dll", "RasApi32.DLL"}) {
      LibraryHandle library = LibraryLoad(name);
      EXPECT_EQ(library != nullptr, c.installed) << c.standIn << " as " << name;
      EXPECT_EQ(LibraryFind(library, "RasEnumConnectionsA"), nullptr);
      EXPECT_EQ(LibraryFree(library), c.installed ? 1 : 0);
    }
  }
}

// With no stand-in the companion is looked for next to the module that holds
// PCS, which for this test is the test program itself.
TEST_F(DynamicLibraryTest, CompanionIsFoundNextToTheModuleThatHoldsPcs) {
  const std::filesystem::path beside =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() /
      std::filesystem::path(DialUpDouble::PathOf(DialUpDouble::Companion::kReal)).filename();
  ASSERT_FALSE(DialUpDouble::LibraryFileIsLoaded(beside.string()));
  LibraryHandle library = LibraryLoad("pcs.dll");
  ASSERT_NE(library, nullptr);
  EXPECT_TRUE(DialUpDouble::LibraryFileIsLoaded(beside.string()));
  EXPECT_NE(LibraryFind(library, kEnumConnectionsExport), nullptr);
  EXPECT_NE(LibraryFind(library, kGetConnectStatusExport), nullptr);
  EXPECT_EQ(LibraryFree(library), 1);
  EXPECT_FALSE(DialUpDouble::LibraryFileIsLoaded(beside.string()));
}

// A stand-in is the only file tried, even where the companion lies next to us.
TEST_F(DynamicLibraryTest, CompanionStandInIsTheOnlyFileTried) {
  SetCompanionLibraryFile(DialUpDouble::PathOf(DialUpDouble::Companion::kMissing).c_str());
  EXPECT_EQ(LibraryLoad("pcs.dll"), nullptr);

  SetCompanionLibraryFile(
      DialUpDouble::PathOf(DialUpDouble::Companion::kDoubleWithoutStatus).c_str());
  LibraryHandle library = LibraryLoad("PCS.DLL");
  ASSERT_NE(library, nullptr);
  EXPECT_TRUE(DialUpDouble::IsLoaded(DialUpDouble::Companion::kDoubleWithoutStatus));
  EXPECT_NE(LibraryFind(library, kEnumConnectionsExport), nullptr);
  EXPECT_EQ(LibraryFind(library, kGetConnectStatusExport), nullptr);
  EXPECT_EQ(LibraryFind(library, nullptr), nullptr);
  EXPECT_EQ(LibraryFree(library), 1);
  EXPECT_FALSE(DialUpDouble::IsLoaded(DialUpDouble::Companion::kDoubleWithoutStatus));
}

// Names outside the table are files, as the system loader finds them.
TEST_F(DynamicLibraryTest, OtherNamesAreLibraryFiles) {
  const std::string path = DialUpDouble::PathOf(DialUpDouble::Companion::kDouble);
  LibraryHandle first = LibraryLoad(path.c_str());
  LibraryHandle second = LibraryLoad(path.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(LibraryFind(first, kGetConnectStatusExport), nullptr);
  // Loaded while any handle to it is held.
  EXPECT_EQ(LibraryFree(first), 1);
  EXPECT_TRUE(DialUpDouble::LibraryFileIsLoaded(path));
  EXPECT_EQ(LibraryFree(second), 1);
  EXPECT_FALSE(DialUpDouble::LibraryFileIsLoaded(path));

  EXPECT_EQ(LibraryLoad("libpcs-no-such-library.so"), nullptr);
  EXPECT_EQ(LibraryLoad((scratch_.Path() + "none.so").c_str()), nullptr);
  EXPECT_EQ(LibraryLoad(""), nullptr);
  EXPECT_EQ(LibraryLoad(nullptr), nullptr);
  EXPECT_EQ(LibraryFind(nullptr, kEnumConnectionsExport), nullptr);
  EXPECT_EQ(LibraryFree(nullptr), 0);
}

// A handle that cannot be allocated leaves the library unloaded.
TEST_F(DynamicLibraryTest, FailedHandleLeavesNothingLoaded) {
  const std::string path = DialUpDouble::PathOf(DialUpDouble::Companion::kDouble);
  FailAllocationAfter(0);
  EXPECT_EQ(LibraryLoad(path.c_str()), nullptr);
  FailAllocationAfter(-1);
  EXPECT_FALSE(DialUpDouble::LibraryFileIsLoaded(path));
}

}  // namespace
}  // namespace pcs::platform

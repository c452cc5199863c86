// The companion's exports on sysfs trees of the test's own (this machine's
// kernel has no PPP), and once on the machine's real tree.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pcs/env/ras_companion.h"
#include "pcs/platform/dynamic_library.h"
#include "tests/support/dial_up_double.h"
#include "tests/support/fake_sysfs.h"

namespace pcs {
namespace {

using testing::DialUpDouble;
using testing::FakeSysfs;
using testing::kDown;
using testing::kEthernetType;
using testing::kLoopbackType;
using testing::kPppType;
using testing::kUpAndRunning;
using testing::kUpNotRunning;

// The enumeration takes its room in bytes, not in records.
constexpr uint32_t kTenRecords = 10 * sizeof(RASCONN);

// Loads the real companion at run time and calls it through the two exports found by name, the way
// a client without link-time knowledge of it would. FakeSysfs supplies the interfaces; tests add
// or change them between calls and then look at what the exports answer.
class CompanionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = platform::LibraryLoad(DialUpDouble::PathOf(DialUpDouble::Companion::kReal).c_str());
    ASSERT_NE(library_, nullptr);
    enumerate_ = reinterpret_cast<RasEnumConnectionsFunc>(
        platform::LibraryFind(library_, kEnumConnectionsExport));
    status_ = reinterpret_cast<RasGetConnectStatusFunc>(
        platform::LibraryFind(library_, kGetConnectStatusExport));
    // The pointers are checked here because the tests call through them with no check of their
    // own.
    ASSERT_NE(enumerate_, nullptr);
    ASSERT_NE(status_, nullptr);
  }
  void TearDown() override { platform::LibraryFree(library_); }

  // Enumerates into room for `room` records, as the watch does with ten.
  uint32_t Enumerate(uint32_t room, std::vector<RASCONN>* records, uint32_t* size,
                     uint32_t* count) {
    // Even with no room, one record is kept, because the next line writes the record size into the
    // first element. The fresh zeroed records also let a test see whether a call filled anything
    // in.
    records->assign(room == 0 ? 1 : room, RASCONN{});
    (*records)[0].dwSize = sizeof(RASCONN);
    *size = room * static_cast<uint32_t>(sizeof(RASCONN));
    *count = 0;
    // On entry the size says how many bytes the buffer offers; on return it holds the bytes the
    // connections take, and the count their number.
    return enumerate_(records->data(), size, count);
  }

  // The state of one connection, or 0 when the status call failed.
  uint32_t StateOf(uint32_t hrasconn) {
    RASCONNSTATUS status{};
    status.dwSize = sizeof status;
    return status_(hrasconn, &status) == 0 ? status.rasconnstate : 0;
  }

  // The companion finds its tree through PCS_SYSFS_ROOT, which the last two tests change after the
  // library is loaded.
  FakeSysfs sysfs_;
  platform::LibraryHandle library_ = nullptr;
  RasEnumConnectionsFunc enumerate_ = nullptr;
  RasGetConnectStatusFunc status_ = nullptr;
};

TEST_F(CompanionTest, EveryPointToPointInterfaceIsOneModemConnection) {
  sysfs_.AddInterface("lo", 1, kLoopbackType, 0x9);
  sysfs_.AddInterface("eth0", 2, kEthernetType, kUpAndRunning);
  std::vector<RASCONN> records;
  uint32_t size = 0, count = 0;
  EXPECT_EQ(Enumerate(10, &records, &size, &count), 0u);  // none
  EXPECT_EQ(count, 0u);

  // Listed in order of interface index, whatever their names.
  sysfs_.AddInterface("ppp1", 9, kPppType, kUpAndRunning);
  // Added in the order 9, 4, 7, the interfaces must come back as 4, 7, 9.
  sysfs_.AddInterface("ppp0", 4, kPppType, kDown);
  sysfs_.AddInterface("dsl", 7, kPppType, kUpNotRunning);
  ASSERT_EQ(Enumerate(10, &records, &size, &count), 0u);
  ASSERT_EQ(count, 3u);
  // The size has shrunk from the ten records offered to the three filled in.
  EXPECT_EQ(size, 3 * sizeof(RASCONN));
  // The connection handle is the interface index, and the interface name serves as both entry name
  // and device name.
  const struct {
    uint32_t hrasconn;
    const char* name;
    uint32_t state;
  } expected[] = {
      {4, "ppp0", RASCS_Disconnected},
      {7, "dsl", RASCS_Disconnected},  // up, but not running
      {9, "ppp1", RASCS_Connected},
  };
  for (uint32_t i = 0; i < count; ++i) {
    SCOPED_TRACE(expected[i].name);
    // The caller set dwSize in the first record alone, so the companion has to fill it in for the
    // others.
    EXPECT_EQ(records[i].dwSize, sizeof(RASCONN));
    EXPECT_EQ(records[i].hrasconn, expected[i].hrasconn);
    EXPECT_STREQ(records[i].szDeviceType, "modem");
    EXPECT_STREQ(records[i].szEntryName, expected[i].name);
    EXPECT_STREQ(records[i].szDeviceName, expected[i].name);
    EXPECT_EQ(StateOf(records[i].hrasconn), expected[i].state);
  }

  // The state follows the interface from one call to the next.
  sysfs_.SetFlags("ppp0", kUpAndRunning);
  EXPECT_EQ(StateOf(4), RASCS_Connected);
  sysfs_.RemoveInterface("ppp0");
  RASCONNSTATUS status{};
  status.dwSize = sizeof status;
  // Handle 4 was valid a moment ago. Each status call has to look the interface up again, so a
  // removed one gives an invalid handle and not its last state.
  EXPECT_EQ(status_(4, &status), RAS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(status_(2, &status), RAS_ERROR_INVALID_HANDLE);  // eth0 is no connection
}

TEST_F(CompanionTest, MoreConnectionsThanRoomFillNothing) {
  // Eleven interfaces with indexes 10 to 20, one more than the ten records of the first call can
  // hold.
  for (uint32_t i = 0; i < 11; ++i) {
    sysfs_.AddInterface("ppp" + std::to_string(i), 10 + i, kPppType, kUpAndRunning);
  }
  std::vector<RASCONN> records;
  uint32_t size = 0, count = 0;
  EXPECT_EQ(Enumerate(10, &records, &size, &count), RAS_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 11u);
  EXPECT_EQ(size, 11 * sizeof(RASCONN));
  // Enumerate zeroed the records beforehand, so a handle of 0 shows that the call kept its hands
  // off them instead of storing the ten that would fit.
  EXPECT_EQ(records[0].hrasconn, 0u);  // nothing filled in

  EXPECT_EQ(Enumerate(11, &records, &size, &count), 0u);
  EXPECT_EQ(count, 11u);
  // Offering exactly the reported count succeeds, and the last record is ppp10 with index 10 + 10
  // = 20.
  EXPECT_EQ(records[10].hrasconn, 20u);
}

// An interface whose attributes cannot be read is left out; the rest stay.
TEST_F(CompanionTest, UnreadableInterfacesAreLeftOut) {
  sysfs_.AddInterface("ppp0", 3, kPppType, kUpAndRunning);
  sysfs_.AddInterface("ppp1", 4, kPppType, kUpAndRunning);
  sysfs_.AddInterface("ppp2", 5, kPppType, kUpAndRunning);
  sysfs_.AddInterface("ppp3", 6, kPppType, kUpAndRunning);
  // Three interfaces are spoiled in different ways: a missing attribute, an index that is no
  // number and an empty type. That leaves ppp3, whose index is 6.
  sysfs_.RemoveAttribute("ppp0", "flags");
  sysfs_.SetAttribute("ppp1", "ifindex", "four");
  sysfs_.SetAttribute("ppp2", "type", "");
  std::vector<RASCONN> records;
  uint32_t size = 0, count = 0;
  ASSERT_EQ(Enumerate(10, &records, &size, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(records[0].hrasconn, 6u);
}

TEST_F(CompanionTest, CallsOutsideTheContractFail) {
  sysfs_.AddInterface("ppp0", 3, kPppType, kUpAndRunning);
  RASCONN records[10] = {};
  uint32_t size = kTenRecords, count = 0;
  EXPECT_EQ(enumerate_(records, nullptr, &count), RAS_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(enumerate_(records, &size, nullptr), RAS_ERROR_INVALID_PARAMETER);
  // The first record's dwSize must equal sizeof(RASCONN); the buffer size is still that of ten
  // records, so nothing else can be the reason for the refusal.
  records[0].dwSize = 700;
  EXPECT_EQ(enumerate_(records, &size, &count), RAS_ERROR_INVALID_SIZE);
  // No records at all asks how much room is needed.
  size = 0;
  EXPECT_EQ(enumerate_(nullptr, &size, &count), RAS_ERROR_BUFFER_TOO_SMALL);
  // One PPP interface exists, so the answer is the size of one record and a count of 1, although
  // the call reports an error.
  EXPECT_EQ(size, sizeof(RASCONN));
  EXPECT_EQ(count, 1u);

  RASCONNSTATUS status{};
  // Handle 3 belongs to ppp0, so these two failures come from the status argument and not from an
  // unknown connection.
  EXPECT_EQ(status_(3, nullptr), RAS_ERROR_INVALID_PARAMETER);
  status.dwSize = 284;
  EXPECT_EQ(status_(3, &status), RAS_ERROR_INVALID_SIZE);
}

TEST_F(CompanionTest, ATreeWithoutInterfacesFailsTheEnumeration) {
  // The companion is already loaded here, so the new root takes effect only because it is looked
  // up during the call. An unreadable tree must give an error, unlike a readable one without PPP
  // interfaces, which gives success and a count of 0.
  setenv("PCS_SYSFS_ROOT", (sysfs_.Root() + "missing").c_str(), 1);
  std::vector<RASCONN> records;
  uint32_t size = 0, count = 0;
  EXPECT_NE(Enumerate(10, &records, &size, &count), 0u);
}

// The machine's own tree reads, and its loopback is no connection.
TEST_F(CompanionTest, TheMachinesOwnTree) {
  unsetenv("PCS_SYSFS_ROOT");
  std::vector<RASCONN> records;
  uint32_t size = 0, count = 0;
  ASSERT_EQ(Enumerate(10, &records, &size, &count), 0u);
  // Handles are interface indexes and Linux gives the loopback index 1. The count itself is left
  // open, since it depends on the machine.
  for (uint32_t i = 0; i < count; ++i) EXPECT_NE(records[i].hrasconn, 1u);
}

}  // namespace
}  // namespace pcs

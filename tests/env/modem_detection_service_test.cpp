#include "pcs/env/modem_detection_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "pcs/env/connection_listener.h"
#include "pcs/env/ras_companion.h"
#include "pcs/platform/thread.h"
#include "pcs/threads/thread_lib.h"
#include "tests/support/dial_up_double.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/registered_main_thread.h"
#include "tests/support/thread_census.h"
#include "tests/support/wait_until.h"

namespace pcs {
namespace {

using testing::DialUpConnection;
using testing::DialUpDouble;
using testing::DialUpScript;
using testing::WaitUntil;
using Companion = DialUpDouble::Companion;
using Reports = std::vector<int32_t>;

constexpr uint32_t kQuickPollMs = 10;

// Keeps every report with its sender and thread, and how many polls the
// double had served when it came.
class RecordingListener : public ConnectionListener {
 public:
  explicit RecordingListener(const DialUpDouble* dialUp = nullptr) : dialUp_(dialUp) {}

  int32_t Notify(ListenerList* sender, int32_t* state) override {
    std::lock_guard<std::mutex> hold(mutex_);
    reports_.push_back(*state);
    senders_.push_back(sender);
    thread_ = ThreadLib::CurrentId();
    if (dialUp_ != nullptr) pollsAtLastReport_ = dialUp_->Enumerations();
    return 0;  // not looked at
  }

  Reports Get() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return reports_;
  }
  std::vector<ListenerList*> Senders() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return senders_;
  }
  uint32_t Thread() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return thread_;
  }
  int PollsAtLastReport() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return pollsAtLastReport_;
  }

 private:
  const DialUpDouble* dialUp_;
  mutable std::mutex mutex_;
  Reports reports_;
  std::vector<ListenerList*> senders_;
  uint32_t thread_ = 0;
  int pollsAtLastReport_ = 0;
};

class ModemWatchTest : public testing::RegisteredMainThread {
 protected:
  void TearDown() override {
    if (watch_ != nullptr) watch_->Stop();
    watch_.reset();
    RegisteredMainThread::TearDown();
  }

  // A new watch with the listener registered, started: Start's result.
  int32_t StartWatch(uint32_t pollIntervalMs = kQuickPollMs) {
    watch_ = std::make_unique<ModemDetectionService>(pollIntervalMs);
    watch_->Listeners().Add(&listener_);
    return watch_->Start();
  }

  bool ReportsBecome(const Reports& expected) {
    return WaitUntil([&] { return listener_.Get() == expected; });
  }

  // Waits until the watch has polled n more times.
  bool PollsPass(int n) {
    const int target = dialUp_.Enumerations() + n;
    return WaitUntil([&] { return dialUp_.Enumerations() >= target; });
  }

  DialUpDouble dialUp_;
  RecordingListener listener_{&dialUp_};
  std::unique_ptr<ModemDetectionService> watch_;
};

// One report of 0 at the start and nothing more while no modem is up; then 1
// and 0 as a modem connection comes and goes, whatever the case of its
// device type, each at the first poll after the change.
TEST_F(ModemWatchTest, ReportsAModemComingAndGoing) {
  ASSERT_EQ(StartWatch(), 1);
  ASSERT_TRUE(ReportsBecome({0}));
  ASSERT_TRUE(PollsPass(3));
  EXPECT_EQ(listener_.Get(), Reports{0});
  char name[64] = {};
  ASSERT_EQ(ThreadLib::GetName(listener_.Thread(), name, sizeof name), 1);
  EXPECT_STREQ(name, "ModemDetectionService::Peeker");

  Reports expected = {0};
  for (const char* type : {"modem", "Modem", "MODEM"}) {
    SCOPED_TRACE(type);
    dialUp_.Script({.connections = {{.hrasconn = 7, .deviceType = type}}});
    int scripted = dialUp_.Enumerations();
    expected.push_back(1);
    ASSERT_TRUE(ReportsBecome(expected));
    EXPECT_LE(listener_.PollsAtLastReport(), scripted + 1);
    ASSERT_TRUE(PollsPass(3));  // no repeats while it stays up
    EXPECT_EQ(listener_.Get(), expected);

    dialUp_.Script({});  // hung up: nothing listed
    scripted = dialUp_.Enumerations();
    expected.push_back(0);
    ASSERT_TRUE(ReportsBecome(expected));
    EXPECT_LE(listener_.PollsAtLastReport(), scripted + 1);
  }
  for (ListenerList* sender : listener_.Senders()) EXPECT_EQ(sender, &watch_->Listeners());
  for (uint32_t handle : dialUp_.StatusCalls()) EXPECT_EQ(handle, 7u);
}

TEST_F(ModemWatchTest, NothingButAConnectedModemBringsTheLinkUp) {
  std::vector<DialUpConnection> elevenModems;
  for (uint32_t h = 20; h < 31; ++h) elevenModems.push_back({.hrasconn = h});
  std::vector<DialUpConnection> modemsBeyondTheRoom;
  for (uint32_t h = 100; h < 110; ++h) {
    modemsBeyondTheRoom.push_back({.hrasconn = h, .deviceType = "vpn"});
  }
  modemsBeyondTheRoom.push_back({.hrasconn = 110});
  modemsBeyondTheRoom.push_back({.hrasconn = 111});
  const struct {
    const char* what;
    DialUpScript script;
  } cases[] = {
      {"another device type", {.connections = {{.hrasconn = 1, .deviceType = "isdn"}}}},
      {"a longer type", {.connections = {{.hrasconn = 2, .deviceType = "modems"}}}},
      {"a type with a space", {.connections = {{.hrasconn = 3, .deviceType = "modem "}}}},
      {"a shorter type", {.connections = {{.hrasconn = 4, .deviceType = "mode"}}}},
      {"a type that fills its field",
       {.connections = {{.hrasconn = 5, .deviceType = "modemmodemmodemmo"}}}},
      {"a disconnected modem", {.connections = {{.hrasconn = 7, .state = RASCS_Disconnected}}}},
      {"a modem still dialling", {.connections = {{.hrasconn = 8, .state = 2}}}},
      {"a modem whose status call fails",
       {.connections = {{.hrasconn = 9, .statusResult = RAS_ERROR_INVALID_HANDLE}}}},
      {"a failing enumeration", {.connections = {{.hrasconn = 10}}, .result = 31}},
      {"more connections than room", {.connections = elevenModems}},
      // A companion that claims twelve while filling in ten.
      {"modems counted beyond the room", {.connections = modemsBeyondTheRoom, .result = 0}},
  };
  ASSERT_EQ(StartWatch(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dialUp_.Script(c.script);
    ASSERT_TRUE(PollsPass(3));
    EXPECT_EQ(listener_.Get(), Reports{0});
  }
  // Only modems among the records filled in are asked about.
  for (uint32_t handle : dialUp_.StatusCalls()) {
    EXPECT_TRUE(handle >= 7 && handle <= 9) << handle;
  }

  // A record whose status cannot be had is passed over, not the end of the search.
  dialUp_.Script({.connections = {{.hrasconn = 9, .statusResult = RAS_ERROR_INVALID_HANDLE},
                                  {.hrasconn = 12, .deviceType = "Modem"}}});
  EXPECT_TRUE(ReportsBecome({0, 1}));
}

// Once up, the link goes down only when nothing at all is listed, the
// enumeration fails, or a modem reports itself disconnected.
TEST_F(ModemWatchTest, WhileUpOnlyAnEmptyListAFailureOrAHangUpBringItDown) {
  const DialUpConnection modem{.hrasconn = 7};
  const DialUpConnection vpn{.hrasconn = 8, .deviceType = "vpn"};
  std::vector<DialUpConnection> elevenWithTheModem = {modem};
  for (uint32_t h = 40; h < 50; ++h) elevenWithTheModem.push_back({.hrasconn = h, .state = 2});
  std::vector<DialUpConnection> hangUpBeyondTheRoom(10, vpn);
  hangUpBeyondTheRoom.push_back({.hrasconn = 60, .state = RASCS_Disconnected});
  const struct {
    const char* what;
    DialUpScript script;
    bool down;
  } cases[] = {
      {"the modem gone, another connection listed", {.connections = {vpn}}, false},
      {"the modem's status call failing",
       {.connections = {{.hrasconn = 7, .statusResult = RAS_ERROR_INVALID_HANDLE}}},
       false},
      {"a hang-up counted beyond the room",
       {.connections = hangUpBeyondTheRoom, .result = 0},
       false},
      {"a modem hung up, another connection listed",
       {.connections = {vpn, {.hrasconn = 9, .deviceType = "MODEM", .state = RASCS_Disconnected}}},
       true},
      {"nothing listed", {}, true},
      {"a failing enumeration", {.connections = {modem}, .result = 31}, true},
      {"more connections than room", {.connections = elevenWithTheModem}, true},
  };
  ASSERT_EQ(StartWatch(), 1);
  Reports expected = {0};
  ASSERT_TRUE(ReportsBecome(expected));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (expected.back() == 0) {
      dialUp_.Script({.connections = {modem}});
      expected.push_back(1);
      ASSERT_TRUE(ReportsBecome(expected));
    }
    dialUp_.Script(c.script);
    if (c.down) {
      expected.push_back(0);
      ASSERT_TRUE(ReportsBecome(expected));
    } else {
      ASSERT_TRUE(PollsPass(3));
      EXPECT_EQ(listener_.Get(), expected);
    }
  }
}

// A watch that cannot work refuses to start: no report, no thread left and no
// companion left loaded. Once the cause is gone, the same watch starts.
TEST_F(ModemWatchTest, StartIsRefusedWithoutTheServiceOrAWholeCompanion) {
  const struct {
    const char* what;
    bool installed;
    Companion companion;
  } cases[] = {
      {"no dial-up service", false, Companion::kDouble},
      {"no companion", true, Companion::kMissing},
      {"a companion without the status export", true, Companion::kDoubleWithoutStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dialUp_.SetDialUpServiceInstalled(c.installed);
    dialUp_.UseCompanion(c.companion);
    EXPECT_EQ(StartWatch(), 0);
    EXPECT_TRUE(testing::WaitForThreadCount(threadsBefore_));
    EXPECT_FALSE(DialUpDouble::IsLoaded(Companion::kDouble));
    EXPECT_FALSE(DialUpDouble::IsLoaded(Companion::kDoubleWithoutStatus));
  }
  EXPECT_EQ(dialUp_.Enumerations(), 0);
  EXPECT_EQ(listener_.Get(), Reports{});

  dialUp_.SetDialUpServiceInstalled(true);
  dialUp_.UseCompanion(Companion::kDouble);
  ASSERT_EQ(watch_->Start(), 1);
  EXPECT_TRUE(ReportsBecome({0}));
}

// At the real interval: the stop cuts the Peeker's wait short, so no second
// poll comes before it ends, and nothing is reported after it.
TEST_F(ModemWatchTest, StopCutsThePeekersWaitShort) {
  ASSERT_EQ(StartWatch(ModemDetectionService::kPollIntervalMs), 1);
  ASSERT_TRUE(ReportsBecome({0}));
  ASSERT_TRUE(WaitUntil([&] { return dialUp_.Enumerations() == 1; }));
  EXPECT_EQ(watch_->Stop(), 1);
  EXPECT_EQ(dialUp_.Enumerations(), 1);
  EXPECT_EQ(listener_.Get(), Reports{0});
  EXPECT_FALSE(DialUpDouble::IsLoaded(Companion::kDouble));
}

TEST_F(ModemWatchTest, StopWhileConnectedMakesNoFurtherReport) {
  ASSERT_EQ(StartWatch(), 1);
  dialUp_.Script({.connections = {{.hrasconn = 7}}});
  ASSERT_TRUE(ReportsBecome({0, 1}));
  EXPECT_EQ(watch_->Stop(), 1);
  // The stop has waited for the Peeker's end: what was reported is final.
  const int polls = dialUp_.Enumerations();
  dialUp_.Script({});
  EXPECT_TRUE(testing::WaitForThreadCount(threadsBefore_));
  EXPECT_EQ(dialUp_.Enumerations(), polls);
  EXPECT_EQ(listener_.Get(), (Reports{0, 1}));
  EXPECT_FALSE(DialUpDouble::IsLoaded(Companion::kDouble));
}

TEST_F(ModemWatchTest, ListenerAddedLaterHearsOnlyLaterReports) {
  ASSERT_EQ(StartWatch(), 1);
  ASSERT_TRUE(ReportsBecome({0}));
  RecordingListener late;
  ASSERT_EQ(watch_->Listeners().Add(&late), 1);
  dialUp_.Script({.connections = {{.hrasconn = 7}}});
  ASSERT_TRUE(ReportsBecome({0, 1}));
  EXPECT_TRUE(WaitUntil([&] { return late.Get() == Reports{1}; }));
  watch_->Stop();  // before the late listener goes
}

// A watch destroyed while its Peeker runs, with no stop command sent (as at
// the library's unload), ends the Peeker first instead of leaving it to poll
// through freed state.
TEST_F(ModemWatchTest, DestroyingARunningWatchEndsItsPeeker) {
  ASSERT_EQ(StartWatch(), 1);
  ASSERT_TRUE(ReportsBecome({0}));
  // The idle front desk is not the destructor's to end.
  ASSERT_EQ(ThreadLib::Terminate(watch_->FrontDeskId()), 1);
  watch_.reset();
  EXPECT_FALSE(DialUpDouble::IsLoaded(Companion::kDouble));
  const int polls = dialUp_.Enumerations();
  EXPECT_TRUE(testing::WaitForThreadCount(threadsBefore_));
  EXPECT_EQ(dialUp_.Enumerations(), polls);
  EXPECT_EQ(listener_.Get(), Reports{0});
}

#if !defined(_WIN32)
// The library's own companion over a sysfs tree of the test's own: a PPP
// link that goes up, down, up and away. (On Windows the companion asks the
// Remote Access Service, which has no connection to follow here.)
TEST_F(ModemWatchTest, FollowsAPointToPointLinkThroughTheCompanion) {
  testing::FakeSysfs sysfs;
  sysfs.AddInterface("lo", 1, testing::kLoopbackType, 0x9);
  sysfs.AddInterface("ppp0", 5, testing::kPppType, testing::kDown);
  dialUp_.UseCompanion(Companion::kReal);
  ASSERT_EQ(StartWatch(), 1);
  EXPECT_TRUE(DialUpDouble::IsLoaded(Companion::kReal));
  ASSERT_TRUE(ReportsBecome({0}));
  sysfs.SetFlags("ppp0", testing::kUpAndRunning);
  ASSERT_TRUE(ReportsBecome({0, 1}));
  sysfs.SetFlags("ppp0", testing::kDown);
  ASSERT_TRUE(ReportsBecome({0, 1, 0}));
  sysfs.SetFlags("ppp0", testing::kUpAndRunning);
  ASSERT_TRUE(ReportsBecome({0, 1, 0, 1}));
  sysfs.RemoveInterface("ppp0");
  ASSERT_TRUE(ReportsBecome({0, 1, 0, 1, 0}));
  EXPECT_EQ(watch_->Stop(), 1);  // while the tree is there
  EXPECT_FALSE(DialUpDouble::IsLoaded(Companion::kReal));
}
#endif  // !_WIN32

}  // namespace
}  // namespace pcs

#include "pcs/client/service_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "pcs/common/allocation.h"
#include "pcs/platform/socket_startup.h"
#include "pcs/platform/thread.h"
#include "pcs/threads/thread_lib.h"
#include "tests/support/dial_up_double.h"
#include "tests/support/request_trace.h"
#include "tests/support/scripted_server.h"
#include "tests/support/wait_until.h"

// Starting the library and watching its link. Every test runs in a process of
// its own, so each one starts the library once, with the settings it needs.
namespace pcs {
namespace {

using ::testing::ElementsAre;
using testing::Head200;
using testing::NewRequest;
using testing::RequestTrace;
using testing::ScriptedServer;

class ManagerStartTest : public ::testing::Test {
 protected:
  PCS_INITSTRUCT Settings(int32_t linkMode) {
    return testing::SettingsReportingTo(&defaults_, linkMode);
  }

  // Submits an Echo request to the server; the final record's failure code,
  // or 1 for a reply.
  static int32_t SendOne(uint16_t port) {
    RequestTrace trace;
    auto request = NewRequest("127.0.0.1", port, "Echo", "hi", &trace);
    if (PCSSubmit(request.get()) == 0) return 0;
    request.release();
    if (!trace.WaitFinal()) return 0;
    return trace.FailureCode();
  }

  RequestTrace defaults_;
};

// What start-up does with each link mode when there is no dial-up service:
// the link state, how often it is reported, and what becomes of a request.
struct LinkCase {
  const char* name;
  int32_t mode;
  int32_t connected;
  size_t reports;
  int32_t request;  // failure code, or 1 for a reply
};
void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class LinkModeTest : public ManagerStartTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkModeTest, StartsTheLinkAsTheModeSays) {
  const LinkCase c = GetParam();
  const int32_t socketStarts = platform::SocketStartCount();
  PCS_INITSTRUCT settings = Settings(c.mode);
  ASSERT_EQ(PCSStart(&settings), 1);
  EXPECT_EQ(TheServiceManager().Connected(), c.connected);
  EXPECT_EQ(platform::SocketStartCount(), socketStarts + c.connected);

  ScriptedServer server({.reply = Head200(2) + "ok"});
  EXPECT_EQ(SendOne(server.Port()), c.request);
  if (c.request != 1) {
    EXPECT_FALSE(server.WaitForSessions(1, 50)) << "no connection was tried";
  }

  if (c.reports == 0) {
    EXPECT_FALSE(defaults_.WaitFor(PCS_REASON_LINK, 1, 200));
  } else {
    ASSERT_TRUE(defaults_.WaitFor(PCS_REASON_LINK, c.reports));
    const auto records = defaults_.Records();
    EXPECT_EQ(records[0].link.nResult, c.connected);
    EXPECT_EQ(records[0].pUserData, &defaults_);
    EXPECT_NE(defaults_.Threads()[0], ThreadLib::CurrentId()) << "never on the host's thread";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, LinkModeTest,
                         ::testing::Values(LinkCase{"None", PCS_LINK_NONE, 0, 1, PCS_ERR_OFFLINE},
                                           LinkCase{"Lan", PCS_LINK_LAN, 1, 0, 1},
                                           LinkCase{"Seven", 7, 0, 0, PCS_ERR_OFFLINE},
                                           LinkCase{"Negative", -1, 0, 0, PCS_ERR_OFFLINE}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(ManagerStartTest, SecondStartIsAnsweredAtOnceAndIgnoresItsSettings) {
  PCS_INITSTRUCT first = Settings(PCS_LINK_LAN);
  first.pszProxyHost = "first.proxy";
  ASSERT_EQ(PCSStart(&first), 1);
  PCS_INITSTRUCT second = Settings(PCS_LINK_NONE);
  second.pszProxyHost = "second.proxy";
  EXPECT_EQ(PCSStart(&second), 1);
  EXPECT_STREQ(TheServiceManager().Settings().pszProxyHost, "first.proxy");
  EXPECT_NE(TheServiceManager().Settings().pszProxyHost, first.pszProxyHost) << "a copy";
  EXPECT_EQ(TheServiceManager().Settings().nLinkMode, PCS_LINK_LAN);
  EXPECT_EQ(PCSStart(nullptr), 0);
}

TEST_F(ManagerStartTest, NothingIsTakenBeforeAStart) {
  auto request = NewRequest("127.0.0.1", 9, "Echo", "x", nullptr);
  EXPECT_EQ(PCSSubmit(request.get()), 0u);
  EXPECT_EQ(PCSSubmit(nullptr), 0u);
  EXPECT_EQ(PCSCancel(1234), 0);
  EXPECT_EQ(TheServiceManager().Started(), 0);
}

TEST_F(ManagerStartTest, FailedStartLeavesNothingRunningAndCanBeTriedAgain) {
  PCS_INITSTRUCT settings = Settings(PCS_LINK_LAN);
  FailAllocationAfter(0);
  EXPECT_EQ(PCSStart(&settings), 0);
  FailAllocationAfter(-1);
  EXPECT_EQ(TheServiceManager().Started(), 0);
  auto request = NewRequest("127.0.0.1", 9, "Echo", "x", nullptr);
  EXPECT_EQ(PCSSubmit(request.get()), 0u);

  ASSERT_EQ(PCSStart(&settings), 1);
  ScriptedServer server({.reply = Head200(2) + "ok"});
  EXPECT_EQ(SendOne(server.Port()), 1);
}

// Workers copy the credentials for every request; a copy that memory ran out
// for is reported, never handed on as an empty text.
TEST_F(ManagerStartTest, CredentialsAreCopiedWholeOrReportedLost) {
  PCS_INITSTRUCT settings = Settings(PCS_LINK_LAN);
  settings.bBehindProxy = 1;
  settings.pszProxyHost = "127.0.0.1";
  settings.nProxyPort = 9;
  settings.pszProxyUser = "user";
  settings.pszProxyPassword = "secret";
  ASSERT_EQ(PCSStart(&settings), 1);
  for (long skip = 0;; ++skip) {
    ByteString user;
    ByteString password;
    FailAllocationAfter(skip);
    const int copied = TheServiceManager().ProxyCredentials(&user, &password);
    const bool done = AllocationFailurePending();
    FailAllocationAfter(-1);
    if (copied == 1) {
      EXPECT_STREQ(user.Text(), "user") << "allocation " << skip;
      EXPECT_STREQ(password.Text(), "secret") << "allocation " << skip;
    }
    if (done) {
      EXPECT_EQ(copied, 1);
      break;
    }
  }
}

TEST_F(ManagerStartTest, SubmitDuringAStartWaitsForItAndSucceeds) {
  ScriptedServer server({.reply = Head200(2) + "ok"});
  PCS_INITSTRUCT settings = Settings(PCS_LINK_LAN);
  std::atomic<int32_t> outcome{0};
  // The start holds the manager's lock exclusive; a submit from another
  // thread meanwhile waits for it instead of being refused.
  // As PCSStart does it, with the lock held here so that the submit surely
  // comes while the start is under way.
  ReadWriteLock& lock = TheServiceManager().StartLock();
  lock.WriteLock();
  std::thread submitter([&] { outcome = SendOne(server.Port()); });
  platform::ThreadSleep(50);
  EXPECT_EQ(outcome.load(), 0) << "the submit waits";
  EXPECT_EQ(TheServiceManager().Start(&settings), 1);
  ThreadLib::Detach();
  lock.WriteUnlock();
  submitter.join();
  EXPECT_EQ(outcome.load(), 1);
}

TEST_F(ManagerStartTest, NotifyFromAnotherListIsRefused) {
  PCS_INITSTRUCT settings = Settings(PCS_LINK_LAN);
  ASSERT_EQ(PCSStart(&settings), 1);
  ListenerList other;
  int32_t up = 1;
  EXPECT_EQ(TheServiceManager().Notify(&other, &up), 0);
  EXPECT_EQ(TheServiceManager().Connected(), 1);
  EXPECT_FALSE(defaults_.WaitFor(PCS_REASON_LINK, 1, 50));
}

// The link in dial-up mode, with the dial-up companion's double standing in
// for the machine's dial-up connections.
class DialUpLinkTest : public ManagerStartTest {
 protected:
  // The double may go only once the watch no longer calls it.
  void TearDown() override {
    const int attached = ThreadLib::Attach();
    TheServiceManager().ModemWatch().Stop();
    if (attached != 0) ThreadLib::Detach();
  }

  // The link states reported to the default callback so far.
  std::vector<int32_t> Reports() {
    std::vector<int32_t> states;
    for (const auto& record : defaults_.Records()) {
      if (record.nReason == PCS_REASON_LINK) states.push_back(record.link.nResult);
    }
    return states;
  }

  testing::DialUpDouble dialUp_;
};

TEST_F(DialUpLinkTest, LinkFollowsTheModemAndSocketsFollowTheLink) {
  const int32_t socketStarts = platform::SocketStartCount();
  dialUp_.Script({.connections = {{.hrasconn = 3, .deviceType = "Modem"}}});
  PCS_INITSTRUCT settings = Settings(PCS_LINK_DIALUP);
  ASSERT_EQ(PCSStart(&settings), 1);
  // The watch's first report is always down; a modem already up follows at once.
  ASSERT_TRUE(defaults_.WaitFor(PCS_REASON_LINK, 2));
  EXPECT_THAT(Reports(), ElementsAre(0, 1));
  EXPECT_EQ(TheServiceManager().Connected(), 1);
  EXPECT_EQ(platform::SocketStartCount(), socketStarts + 1);
  ScriptedServer server({.reply = Head200(2) + "ok"});
  EXPECT_EQ(SendOne(server.Port()), 1);

  dialUp_.Script({});  // hung up, nothing listed
  ASSERT_TRUE(defaults_.WaitFor(PCS_REASON_LINK, 3, 3 * ModemDetectionService::kPollIntervalMs));
  EXPECT_THAT(Reports(), ElementsAre(0, 1, 0));
  EXPECT_EQ(TheServiceManager().Connected(), 0);
  EXPECT_EQ(platform::SocketStartCount(), socketStarts) << "one clean-up for the one start";
  EXPECT_EQ(SendOne(server.Port()), PCS_ERR_OFFLINE);
  for (uint32_t thread : defaults_.Threads()) EXPECT_NE(thread, ThreadLib::CurrentId());
}

TEST_F(DialUpLinkTest, WithoutTheDialUpServiceTheLinkIsReportedDownOnce) {
  dialUp_.SetDialUpServiceInstalled(false);
  PCS_INITSTRUCT settings = Settings(PCS_LINK_DIALUP);
  ASSERT_EQ(PCSStart(&settings), 1);
  ASSERT_TRUE(defaults_.WaitFor(PCS_REASON_LINK));
  EXPECT_FALSE(defaults_.WaitFor(PCS_REASON_LINK, 2, 200));
  EXPECT_THAT(Reports(), ElementsAre(0));
  EXPECT_FALSE(testing::DialUpDouble::IsLoaded(testing::DialUpDouble::Companion::kDouble));
}

TEST_F(DialUpLinkTest, AutomaticModeChoosesDialUpWhereTheServiceIsInstalled) {
  PCS_INITSTRUCT settings = Settings(PCS_LINK_AUTO);
  ASSERT_EQ(PCSStart(&settings), 1);
  ASSERT_TRUE(defaults_.WaitFor(PCS_REASON_LINK));
  EXPECT_THAT(Reports(), ElementsAre(0));
  EXPECT_TRUE(testing::DialUpDouble::IsLoaded(testing::DialUpDouble::Companion::kDouble));
  EXPECT_EQ(TheServiceManager().Connected(), 0);
}

TEST_F(DialUpLinkTest, AutomaticModeWithoutTheServiceIsAPermanentNetwork) {
  dialUp_.SetDialUpServiceInstalled(false);
  EXPECT_EQ(ServiceManager::ProbeDialUp(), 2);
  PCS_INITSTRUCT settings = Settings(PCS_LINK_AUTO);
  ASSERT_EQ(PCSStart(&settings), 1);
  EXPECT_EQ(TheServiceManager().Connected(), 1);
  ScriptedServer server({.reply = Head200(2) + "ok"});
  EXPECT_EQ(SendOne(server.Port()), 1);
  EXPECT_FALSE(defaults_.WaitFor(PCS_REASON_LINK, 1, 200));
}

}  // namespace
}  // namespace pcs

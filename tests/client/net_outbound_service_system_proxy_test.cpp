#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pcs/client/service_manager.h"
#include "tests/support/environment.h"
#include "tests/support/request_trace.h"
#include "tests/support/scripted_server.h"
#include "tests/support/squid_proxy.h"
#include "tests/support/thread_census.h"
#include "tests/support/trace_capture.h"
#include "tools/server/reference_server.h"

// Requests that ask the system which proxy serves them: the environment's
// http_proxy and no_proxy, read through libproxy, choose between squid on
// loopback and the reference server itself, and a PAC file that never comes
// holds the lookup. Every test runs in a process of its own.
namespace pcs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::NewRequest;
using testing::ReplyScript;
using testing::RequestTrace;
using testing::ScriptedServer;
using testing::SquidProxy;

constexpr char kUser[] = "aladdin";
constexpr char kPassword[] = "open sesame";

// Lines of squid's access log that name the URI, once it has `lines` lines.
size_t Forwarded(const SquidProxy& proxy, const std::string& uri, size_t lines) {
  const std::string log = proxy.AccessLog(lines);
  size_t count = 0;
  for (size_t at = log.find(uri); at != std::string::npos; at = log.find(uri, at + 1)) ++count;
  return count;
}

class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "all_proxy"}) {
      testing::UnsetEnvironment(name);
    }
    ASSERT_EQ(server_.Start({}), 1) << server_.Error();
  }

  void Start(const char* user, const char* password) {
    PCS_INITSTRUCT settings = testing::SettingsReportingTo(&defaults_);
    settings.bBehindProxy = PCS_PROXY_SYSTEM;
    settings.pszProxyUser = user;
    settings.pszProxyPassword = password;
    ASSERT_EQ(PCSStart(&settings), 1);
  }

  void Send(RequestTrace* trace, const std::string& host, const std::string& data = "hello") {
    auto request = NewRequest(host, server_.Port(), "Echo", data, trace);
    ASSERT_NE(PCSSubmit(request.get()), 0u);
    request.release();
    ASSERT_TRUE(trace->WaitFinal(20000));
  }

  std::string Uri(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(server_.Port()) + "/";
  }

  tools::ReferenceServer server_;
  RequestTrace defaults_;
  testing::TraceCapture trace_;
};

TEST_F(SystemProxyTest, NoProxyConfiguredGoesStraight) {
  Start(nullptr, nullptr);
  RequestTrace trace;
  Send(&trace, "127.0.0.1");
  EXPECT_EQ(trace.ReplyBody(), "hello");
}

TEST_F(SystemProxyTest, HostsInNoProxyGoStraightOthersThroughTheProxy) {
  if (!SquidProxy::Installed()) GTEST_SKIP() << SquidProxy::InstallHint();
  SquidProxy proxy(kUser, kPassword);
  ASSERT_TRUE(proxy.Running()) << proxy.Error();
  const std::string proxyUri = "http://127.0.0.1:" + std::to_string(proxy.Port());
  testing::SetEnvironment("http_proxy", proxyUri.c_str());
  testing::SetEnvironment("no_proxy", "localhost");
  Start(kUser, kPassword);

  RequestTrace through;
  Send(&through, "127.0.0.1", "through");
  EXPECT_EQ(through.ReplyBody(), "through");
  RequestTrace straight;
  Send(&straight, "localhost", "straight");
  EXPECT_EQ(straight.ReplyBody(), "straight");
  EXPECT_EQ(Forwarded(proxy, Uri("127.0.0.1"), 1), 1u) << proxy.AccessLog();
  EXPECT_EQ(Forwarded(proxy, Uri("localhost"), 1), 0u) << proxy.AccessLog();
}

TEST_F(SystemProxyTest, TheSystemsProxyAsksAndKeepsCredentialsAsAFixedOneDoes) {
  if (!SquidProxy::Installed()) GTEST_SKIP() << SquidProxy::InstallHint();
  SquidProxy proxy(kUser, kPassword);
  ASSERT_TRUE(proxy.Running()) << proxy.Error();
  const std::string proxyUri = "http://127.0.0.1:" + std::to_string(proxy.Port()) + "/";
  testing::SetEnvironment("HTTP_PROXY", proxyUri.c_str());
  Start(nullptr, nullptr);

  RequestTrace first;
  first.onCredentials = [](PCS_PROXYAUTHFIELDS* question) {
    std::strcpy(question->szProxyUser, kUser);
    std::strcpy(question->szProxyPassword, kPassword);
    question->bRetry = 1;
  };
  Send(&first, "127.0.0.1");
  EXPECT_THAT(first.Reasons(),
              ElementsAre(PCS_REASON_PROXYAUTH, PCS_REASON_PROGRESS, PCS_REASON_REPLY));
  RequestTrace second;
  Send(&second, "127.0.0.1", "again");
  EXPECT_THAT(second.Reasons(), ElementsAre(PCS_REASON_PROGRESS, PCS_REASON_REPLY));
  EXPECT_EQ(Forwarded(proxy, Uri("127.0.0.1"), 3), 3u) << proxy.AccessLog();
}

TEST_F(SystemProxyTest, AProxySettingThatCannotBeUsedFailsTheConnectWithItsCause) {
  const struct {
    const char* setting;
    const char* cause;
  } cases[] = {
      {"http://127.0.0.1:99999", "the system's proxy setting cannot be read"},
      {"socks://127.0.0.1:1080", "the system names a proxy that is not an HTTP proxy"},
  };
  Start(nullptr, nullptr);
  for (const auto& c : cases) {
    testing::SetEnvironment("http_proxy", c.setting);
    RequestTrace trace;
    Send(&trace, "127.0.0.1");
    EXPECT_THAT(trace.Reasons(), ElementsAre(PCS_REASON_FAILURE)) << c.setting;
    EXPECT_EQ(trace.FailureCode(), PCS_ERR_CONNECT) << c.setting;
    EXPECT_THAT(trace_.Text(), HasSubstr(std::string(c.cause) + ": \"" + c.setting + "\""));
  }
}

// libproxy fetches the PAC file that http_proxy names as "pac+URL" before it
// answers; a server that takes the request and holds its reply holds the
// lookup until the server goes.
TEST_F(SystemProxyTest, ALookupThatHangsEndsAtTheConnectLimitOrACancelAndItsLateAnswerIsDropped) {
  constexpr uint32_t kLimitMs = 400;
  const struct {
    const char* name;
    bool cancel;
    int32_t code;
    std::string cause;
  } cases[] = {
      {"the limit passes", false, PCS_ERR_CONNECT,
       "no answer within " + std::to_string(kLimitMs) + " ms"},
      {"cancelled", true, PCS_ERR_ABORTED, "cancelled"},
  };
  Start(nullptr, nullptr);
  const int threads = testing::SettledThreadCount();
  for (const auto& c : cases) {
    auto pac = std::make_unique<ScriptedServer>(
        ReplyScript{.reply = "HTTP/1.0 200 OK\r\n\r\n", .pauses = {{0, 600000}}});
    ASSERT_NE(pac->Port(), 0);
    const std::string pacUrl = "pac+http://127.0.0.1:" + std::to_string(pac->Port()) + "/p.pac";
    testing::SetEnvironment("http_proxy", pacUrl.c_str());
    RequestTrace trace;
    auto request = NewRequest("127.0.0.1", server_.Port(), "Echo", "x", &trace, kLimitMs);
    const uint32_t worker = PCSSubmit(request.get());
    ASSERT_NE(worker, 0u) << c.name;
    request.release();
    if (c.cancel) {
      ASSERT_TRUE(testing::WaitUntil([&] { return pac->Requests().size() == 1; })) << c.name;
      ASSERT_EQ(PCSCancel(worker), 1) << c.name;
    }
    ASSERT_TRUE(trace.WaitFinal(20000)) << c.name;
    EXPECT_THAT(trace.Reasons(), ElementsAre(PCS_REASON_FAILURE)) << c.name;
    EXPECT_EQ(trace.FailureCode(), c.code) << c.name;
    EXPECT_THAT(trace_.Text(), HasSubstr(c.cause)) << c.name;
    EXPECT_FALSE(pac->WaitForSessions(1, 0)) << c.name << ": the PAC file came after all";
    // Its server gone, the lookup answers into nothing and its thread ends.
    pac.reset();
    EXPECT_TRUE(testing::WaitForThreadCount(threads, 10000)) << c.name;
  }
  // A PAC file that cannot be had leaves libproxy's answer direct.
  RequestTrace after;
  Send(&after, "127.0.0.1");
  EXPECT_EQ(after.ReplyBody(), "hello");
}

}  // namespace
}  // namespace pcs

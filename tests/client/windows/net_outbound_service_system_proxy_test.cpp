#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "pcs/client/service_manager.h"
#include "tests/support/internet_settings.h"
#include "tests/support/request_trace.h"
#include "tests/support/scripted_server.h"
#include "tests/support/trace_capture.h"

// Requests that ask the system which proxy serves them, on Windows: the
// user's proxy settings, written by the test, choose between a scripted proxy
// on loopback and the server itself. One test alone, as the settings are the
// user's and every process sees them.
namespace pcs {
namespace {

using ::testing::HasSubstr;
using testing::Head200;
using testing::InternetSettings;
using testing::NewRequest;
using testing::RequestTrace;
using testing::ScriptedServer;

TEST(SystemProxy, TheUsersSettingsChooseTheProxyOrNone) {
  ScriptedServer server({.reply = Head200(8) + "straight"});
  ScriptedServer proxy({.reply = Head200(7) + "proxied"});
  ASSERT_NE(server.Port(), 0);
  ASSERT_NE(proxy.Port(), 0);
  const std::string proxyAt = "127.0.0.1:" + std::to_string(proxy.Port());
  const std::string uri = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
  const struct {
    const char* name;
    std::string proxy;
    std::string bypass;
    int32_t code;  // 1: a reply
    const char* body;
  } cases[] = {
      {"a proxy for every scheme", proxyAt, "", 1, "proxied"},
      {"a proxy for each scheme", "https=127.0.0.1:1;http=" + proxyAt, "", 1, "proxied"},
      {"the host among those that go straight", proxyAt, "localhost;127.0.0.1", 1, "straight"},
      {"no proxy", "", "", 1, "straight"},
      {"a proxy that cannot be", "127.0.0.1:99999", "", PCS_ERR_CONNECT, ""},
  };
  InternetSettings settings;
  const testing::TraceCapture traced;
  RequestTrace defaults;
  PCS_INITSTRUCT start = testing::SettingsReportingTo(&defaults);
  start.bBehindProxy = PCS_PROXY_SYSTEM;
  ASSERT_EQ(PCSStart(&start), 1);
  size_t proxied = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(settings.Set(c.proxy, c.bypass)) << c.name;
    RequestTrace trace;
    auto request = NewRequest("127.0.0.1", server.Port(), "Echo", "hello", &trace);
    ASSERT_NE(PCSSubmit(request.get()), 0u) << c.name;
    request.release();
    ASSERT_TRUE(trace.WaitFinal(20000)) << c.name;
    EXPECT_EQ(trace.FailureCode(), c.code) << c.name;
    EXPECT_EQ(trace.ReplyBody(), c.body) << c.name;
    if (std::string(c.body) == "proxied") {
      ASSERT_TRUE(proxy.WaitForSessions(++proxied)) << c.name;
      EXPECT_EQ(proxy.Requests().back().rfind("POST " + uri + " HTTP/1.0\r\n", 0), 0u) << c.name;
    }
  }
  EXPECT_THAT(traced.Text(),
              HasSubstr("the system's proxy setting cannot be read: \"127.0.0.1:99999\""));

  // A PAC file whose server holds its answer holds the lookup; the request
  // ends at its connect limit all the same, and the answer that comes once
  // the server has gone is dropped.
  ScriptedServer pac({.reply = "HTTP/1.0 200 OK\r\n\r\n", .pauses = {{0, 600000}}});
  ASSERT_NE(pac.Port(), 0);
  ASSERT_TRUE(settings.SetAutoConfig("http://127.0.0.1:" + std::to_string(pac.Port()) + "/p.pac"));
  RequestTrace held;
  auto request = NewRequest("127.0.0.1", server.Port(), "Echo", "hello", &held, 400);
  ASSERT_NE(PCSSubmit(request.get()), 0u);
  request.release();
  ASSERT_TRUE(held.WaitFinal(20000));
  EXPECT_EQ(held.FailureCode(), PCS_ERR_CONNECT);
  EXPECT_THAT(traced.Text(), HasSubstr("no answer within 400 ms"));
  EXPECT_FALSE(pac.WaitForSessions(1, 0)) << "the PAC file came after all";
}

}  // namespace
}  // namespace pcs

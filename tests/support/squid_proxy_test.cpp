/*
 * Checks the proxy fixture against a live squid. The SquidProxyTest cases share one proxy, started
 * once for the suite, and send raw requests through it to a scripted server, looking at the reply
 * and at what the server received. The lifetime test makes proxies of its own, because it watches
 * what is left once each is destroyed. Without squid installed the tests skip themselves.
 */
#include "tests/support/squid_proxy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/raw_connection.h"
#include "tests/support/scripted_server.h"

namespace pcs::testing {
namespace {

// Basic credentials are split at the first colon, so a colon in the password must survive, while
// one in the user name could not.
const ThroughProxy kRight{"pcs-user", "s3cret:with a colon"};

std::vector<std::string> FilesStartingWith(const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::path(prefix).parent_path();
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().string().rfind(prefix, 0) == 0) found.push_back(it->path().string());
  }
  return found;
}

class SquidProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (SquidProxy::Installed()) proxy_ = new SquidProxy(kRight.user, kRight.password);
  }
  static void TearDownTestSuite() {
    delete proxy_;
    proxy_ = nullptr;
  }
  void SetUp() override {
    // The skip has to come first: proxy_ is null when squid is not installed.
    if (!SquidProxy::Installed()) GTEST_SKIP() << SquidProxy::InstallHint();
    ASSERT_TRUE(proxy_->Running()) << proxy_->Error();
  }

  static SquidProxy* proxy_;
};

SquidProxy* SquidProxyTest::proxy_ = nullptr;

TEST_F(SquidProxyTest, ForwardsARequestWithTheRightCredentials) {
  ScriptedServer server({.reply = Head200(5) + "hello"});
  const std::string request = PcsRequestBytes(server.Port(), "Echo", "hello", kRight);
  const RawReply reply = RawExchange(proxy_->Port(), {request});
  EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.Header("Server"), "PCS/1.00");
  EXPECT_EQ(reply.Body(), "hello");
  EXPECT_TRUE(reply.closed);

  ASSERT_TRUE(server.WaitForSessions(1));
  const std::string forwarded = server.Requests().at(0);
  // Only the part from the blank line on is compared, as a proxy may rewrite the headers.
  EXPECT_EQ(forwarded.substr(forwarded.find("\r\n\r\n")), request.substr(request.find("\r\n\r\n")))
      << "the body goes on unchanged";
  EXPECT_EQ(forwarded.find("Proxy-Authorization"), std::string::npos) << forwarded;
}

TEST_F(SquidProxyTest, AsksForCredentialsWhenTheyAreMissingOrWrong) {
  ScriptedServer server({.reply = Head200(5) + "hello"});
  // The wrong password is the right one up to its colon, so a proxy that cut passwords there would
  // let it through.
  const struct {
    const char* name;
    std::optional<ThroughProxy> proxy;
  } cases[] = {
      {"none", std::nullopt},
      {"a wrong password", ThroughProxy{kRight.user, "s3cret"}},
      {"the user name in other case", ThroughProxy{"PCS-USER", kRight.password}},
      {"an unknown user", ThroughProxy{"someone", kRight.password}},
  };
  for (const auto& c : cases) {
    const RawReply reply =
        RawExchange(proxy_->Port(), {PcsRequestBytes(server.Port(), "Echo", "hello", c.proxy)});
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 407 Proxy Authentication Required") << c.name;
    EXPECT_EQ(reply.Header("Proxy-Authenticate"), "Basic realm=\"pcs-test\"") << c.name;
    EXPECT_FALSE(reply.Body().empty()) << c.name;
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.Body().size())) << c.name;
    EXPECT_TRUE(reply.closed) << c.name;
  }
  EXPECT_TRUE(server.Requests().empty()) << "nothing reached the server";
}

TEST(SquidProxyLifetime, LeavesNoProcessAndNoSegmentsStoppedOrKilled) {
  if (!SquidProxy::Installed()) GTEST_SKIP() << SquidProxy::InstallHint();
  for (const bool killed : {false, true}) {
    std::string prefix;
    int id = -1;
    {
      SquidProxy proxy("user", "password");
      ASSERT_TRUE(proxy.Running()) << proxy.Error();
      prefix = proxy.SharedMemoryPrefix();
      id = proxy.ProcessId();
      // Shows that the prefix is right; with a wrong one the check for leftovers below would pass
      // for nothing.
      EXPECT_FALSE(FilesStartingWith(prefix).empty()) << "squid's segments are not at " << prefix;
      if (killed) proxy.Crash();
    }
    EXPECT_TRUE(FilesStartingWith(prefix).empty()) << (killed ? "killed" : "stopped");
    // /proc keeps an entry for an ended child until it is waited for, so this also fails when the
    // fixture did not collect squid.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(id))) << id;
  }
}

}  // namespace
}  // namespace pcs::testing

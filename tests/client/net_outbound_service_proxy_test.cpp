#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pcs/client/net_outbound_service.h"
#include "pcs/client/service_manager.h"
#include "tests/support/request_trace.h"
#include "tests/support/squid_proxy.h"
#include "tools/server/reference_server.h"

// Requests through a real HTTP proxy that asks for Basic credentials: squid on
// loopback, forwarding to the reference server. Every test runs in a process
// of its own and starts the library behind that proxy.
namespace pcs {
namespace {

using ::testing::ElementsAre;
using testing::NewRequest;
using testing::RequestTrace;
using testing::SquidProxy;

constexpr char kUser[] = "aladdin";
constexpr char kPassword[] = "open sesame";

// Clears the whole field first, so nothing of a longer old text remains, and copies at most one
// character less than its size, so it always ends with a NUL.
void Write(char (&field)[PCS_PROXY_TEXT_SIZE], const char* text) {
  std::memset(field, 0, sizeof field);
  std::strncpy(field, text, sizeof field - 1);
}

// How many requests squid refused for want of credentials, once its log has
// `lines` lines.
size_t Refusals(const SquidProxy& proxy, size_t lines) {
  const std::string log = proxy.AccessLog(lines);
  size_t count = 0;
  for (size_t at = log.find("/407 "); at != std::string::npos; at = log.find("/407 ", at + 1)) {
    ++count;
  }
  return count;
}

class ProxyTest : public ::testing::Test {
 protected:
  // The schemes the proxy asks for.
  virtual testing::SquidAuth Auth() const { return {}; }

  void SetUp() override {
    if (!SquidProxy::Installed()) GTEST_SKIP() << SquidProxy::InstallHint();
    proxy_ = std::make_unique<SquidProxy>(kUser, kPassword, Auth());
    ASSERT_TRUE(proxy_->Running()) << proxy_->Error();
    ASSERT_EQ(server_.Start({}), 1) << server_.Error();
  }

  // Starts the library behind the proxy with the credentials given (null: none).
  void Start(const char* user, const char* password, const char* host = "127.0.0.1") {
    PCS_INITSTRUCT settings = testing::SettingsReportingTo(&defaults_);
    settings.bBehindProxy = 1;
    settings.pszProxyHost = host;
    settings.nProxyPort = proxy_->Port();
    settings.pszProxyUser = user;
    settings.pszProxyPassword = password;
    ASSERT_EQ(PCSStart(&settings), 1);
  }

  // An Echo request for the data; waits for its final record.
  void Send(RequestTrace* trace, const std::string& data = "hello") {
    auto request = NewRequest("127.0.0.1", server_.Port(), "Echo", data, trace);
    ASSERT_NE(PCSSubmit(request.get()), 0u);
    // When the submit was refused, the assertion above has already returned and the request is
    // still freed by its owner here.
    request.release();
    ASSERT_TRUE(trace->WaitFinal(20000));
  }

  std::unique_ptr<SquidProxy> proxy_;
  tools::ReferenceServer server_;
  RequestTrace defaults_;
};

TEST_F(ProxyTest, RightCredentialsFromTheStartGetTheReply) {
  Start(kUser, kPassword);
  RequestTrace trace;
  Send(&trace);
  EXPECT_EQ(trace.ReplyBody(), "hello");
  EXPECT_EQ(trace.Count(PCS_REASON_PROXYAUTH), 0u);
}

TEST_F(ProxyTest, CredentialsTheHostGivesAreTriedAndKeptForLaterRequests) {
  Start("nobody", "wrong");
  RequestTrace first;
  std::string offeredUser;
  std::string offeredPassword;
  first.onCredentials = [&](PCS_PROXYAUTHFIELDS* question) {
    // Copied first, because the fields are overwritten below with the host's answer.
    offeredUser = question->szProxyUser;
    offeredPassword = question->szProxyPassword;
    EXPECT_EQ(question->bRetry, 0);
    Write(question->szProxyUser, kUser);
    Write(question->szProxyPassword, kPassword);
    question->bRetry = 1;
  };
  Send(&first);
  EXPECT_THAT(first.Reasons(),
              ElementsAre(PCS_REASON_PROXYAUTH, PCS_REASON_PROGRESS, PCS_REASON_REPLY));
  EXPECT_EQ(offeredUser, "nobody") << "the credentials in use are offered";
  EXPECT_EQ(offeredPassword, "wrong");
  EXPECT_EQ(first.ReplyBody(), "hello");

  // The next request goes out with them at once.
  RequestTrace second;
  Send(&second, "again");
  EXPECT_THAT(second.Reasons(), ElementsAre(PCS_REASON_PROGRESS, PCS_REASON_REPLY));
  EXPECT_EQ(second.ReplyBody(), "again");
  // The accepted credentials replaced those from the start, which is why the second request
  // brought no question.
  EXPECT_STREQ(TheServiceManager().Settings().pszProxyUser, kUser);
}

TEST_F(ProxyTest, WrongCredentialsAreAskedForAgainUntilTheHostGivesUp) {
  Start(nullptr, nullptr);
  RequestTrace trace;
  int asked = 0;
  // Questions 1 and 2 are answered with a wrong password; on the third the hook returns with
  // bRetry left as it came.
  trace.onCredentials = [&](PCS_PROXYAUTHFIELDS* question) {
    // Each attempt is asked for by the host; the third time it gives up.
    if (++asked == 3) return;
    Write(question->szProxyUser, kUser);
    Write(question->szProxyPassword, "not it");
    question->bRetry = 1;
  };
  Send(&trace);
  EXPECT_EQ(asked, 3);
  EXPECT_THAT(trace.Reasons(), ElementsAre(PCS_REASON_PROXYAUTH, PCS_REASON_PROXYAUTH,
                                           PCS_REASON_PROXYAUTH, PCS_REASON_FAILURE));
  EXPECT_EQ(trace.FailureCode(), PCS_ERR_PROXYAUTH);
}

TEST_F(ProxyTest, HostThatDoesNotRetryGetsTheProxysRefusal) {
  Start(nullptr, nullptr);
  RequestTrace trace;
  // No hook is set, so the question goes back unanswered.
  Send(&trace);
  EXPECT_THAT(trace.Reasons(), ElementsAre(PCS_REASON_PROXYAUTH, PCS_REASON_FAILURE));
  EXPECT_EQ(trace.FailureCode(), PCS_ERR_PROXYAUTH);
  const auto records = trace.Records();
  EXPECT_STREQ(records[0].proxyAuth.szProxyUser, "");
  EXPECT_STREQ(records[0].proxyAuth.szProxyPassword, "");
}

TEST_F(ProxyTest, AServerAtAnIPv6AddressIsReachedThroughTheProxy) {
  tools::ReferenceServerOptions options;
  options.address = "::1";
  tools::ReferenceServer six;
  ASSERT_EQ(six.Start(options), 1) << six.Error();
  Start(kUser, kPassword);
  RequestTrace trace;
  auto request = NewRequest("[::1]", six.Port(), "Echo", "six", &trace);
  ASSERT_NE(PCSSubmit(request.get()), 0u);
  request.release();
  ASSERT_TRUE(trace.WaitFinal(20000));
  EXPECT_EQ(trace.ReplyBody(), "six");
  EXPECT_NE(proxy_->AccessLog(1).find("POST http://[::1]:" + std::to_string(six.Port()) + "/"),
            std::string::npos)
      << proxy_->AccessLog();
}

TEST_F(ProxyTest, ProxyWithoutAHostFailsBeforeAnyConnection) {
  // The library is told to use a proxy but gets an empty name for it, so the request fails as a
  // bad one and no credentials question arises.
  Start(kUser, kPassword, "");
  RequestTrace trace;
  Send(&trace);
  EXPECT_THAT(trace.Reasons(), ElementsAre(PCS_REASON_FAILURE));
  EXPECT_EQ(trace.FailureCode(), PCS_ERR_BADREQUEST);
}

// A proxy that asks for Digest alone; each nonce serves two requests.
class DigestProxyTest : public ProxyTest {
 protected:
  testing::SquidAuth Auth() const override {
    return {.basic = false, .digest = true, .digestNonceCount = 1};
  }
};

TEST_F(DigestProxyTest, CredentialsFromTheStartAnswerTheChallengeWithoutTheHost) {
  Start(kUser, kPassword);
  for (const char* data : {"one", "two"}) {
    RequestTrace trace;
    Send(&trace, data);
    EXPECT_EQ(trace.ReplyBody(), data);
    EXPECT_EQ(trace.Count(PCS_REASON_PROXYAUTH), 0u);
  }
  // Only the Basic token of the first attempt was refused; the second request
  // answered the nonce it had kept.
  EXPECT_EQ(Refusals(*proxy_, 3), 1u) << proxy_->AccessLog();
}

TEST_F(DigestProxyTest, WrongCredentialsThenRightOnesAtTheQuestion) {
  Start("nobody", "wrong");
  RequestTrace trace;
  int asked = 0;
  trace.onCredentials = [&](PCS_PROXYAUTHFIELDS* question) {
    EXPECT_STREQ(question->szProxyUser, asked == 0 ? "nobody" : kUser);
    Write(question->szProxyUser, kUser);
    Write(question->szProxyPassword, ++asked == 1 ? "not it" : kPassword);
    question->bRetry = 1;
  };
  Send(&trace);
  EXPECT_EQ(asked, 2);
  EXPECT_THAT(trace.Reasons(), ElementsAre(PCS_REASON_PROXYAUTH, PCS_REASON_PROXYAUTH,
                                           PCS_REASON_PROGRESS, PCS_REASON_REPLY));
  EXPECT_EQ(trace.ReplyBody(), "hello");

  RequestTrace later;
  Send(&later, "again");
  EXPECT_THAT(later.Reasons(), ElementsAre(PCS_REASON_PROGRESS, PCS_REASON_REPLY));
}

TEST_F(DigestProxyTest, AStaleNonceIsAnsweredWithoutAskingTheHost) {
  Start(kUser, kPassword);
  // The third request's answer is stale.
  for (const char* data : {"one", "two", "three"}) {
    RequestTrace trace;
    Send(&trace, data);
    EXPECT_EQ(trace.ReplyBody(), data);
    EXPECT_EQ(trace.Count(PCS_REASON_PROXYAUTH), 0u);
  }
  EXPECT_EQ(Refusals(*proxy_, 5), 2u) << proxy_->AccessLog();
}

// Both schemes offered: Digest is spoken, and the Basic token goes out only
// before the proxy asked.
class BothSchemesProxyTest : public ProxyTest {
 protected:
  testing::SquidAuth Auth() const override { return {.basic = true, .digest = true}; }
};

TEST_F(BothSchemesProxyTest, TheHostsCredentialsAreSpokenAsDigest) {
  Start(nullptr, nullptr);
  RequestTrace trace;
  trace.onCredentials = [&](PCS_PROXYAUTHFIELDS* question) {
    Write(question->szProxyUser, kUser);
    Write(question->szProxyPassword, kPassword);
    question->bRetry = 1;
  };
  Send(&trace);
  EXPECT_THAT(trace.Reasons(),
              ElementsAre(PCS_REASON_PROXYAUTH, PCS_REASON_PROGRESS, PCS_REASON_REPLY));
}

}  // namespace
}  // namespace pcs

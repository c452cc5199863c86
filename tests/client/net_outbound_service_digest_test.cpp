#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pcs/client/service_manager.h"
#include "pcs/platform/hash.h"
#include "tests/support/request_trace.h"
#include "tests/support/scripted_server.h"

// What goes to a proxy that asks for Digest credentials, byte for byte: a
// scripted proxy on loopback that refuses every request with its challenges
// and keeps what it got. Every test runs in a process of its own.
namespace pcs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::NewRequest;
using ::testing::Not;
using testing::ReplyScript;
using testing::RequestTrace;
using testing::ScriptedServer;

constexpr char kUser[] = "aladdin";
constexpr char kPassword[] = "open sesame";
constexpr char kServer[] = "127.0.0.1:4711";

std::string Refusal(const std::string& challenges) {
  return "HTTP/1.0 407 Proxy Authentication Required\r\n" + challenges +
         "Content-Length: 0\r\n\r\n";
}

// The value of a parameter of the request's Digest answer ("" when absent).
std::string Parameter(const std::string& request, const std::string& name) {
  const size_t line = request.find("Proxy-Authorization: Digest ");
  if (line == std::string::npos) return {};
  const std::string header = request.substr(line, request.find("\r\n", line) - line);
  const size_t at = header.find(" " + name + "=");
  if (at == std::string::npos) return {};
  size_t begin = at + name.size() + 2;
  const bool quoted = header[begin] == '"';
  if (quoted) ++begin;
  const size_t end = header.find(quoted ? "\"" : ",", begin);
  return header.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string HexSha256(const std::string& text) {
  uint8_t digest[platform::kHashMaxLength];
  const uint32_t length = platform::HashBytes(platform::HashAlgorithm::kSha256, text.data(),
                                              static_cast<uint32_t>(text.size()), digest);
  std::string hex;
  for (uint32_t i = 0; i < length; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return hex;
}

class DigestTest : public ::testing::Test {
 protected:
  void Start(uint16_t proxyPort) {
    PCS_INITSTRUCT settings = testing::SettingsReportingTo(&defaults_);
    settings.bBehindProxy = 1;
    settings.pszProxyHost = "127.0.0.1";
    settings.nProxyPort = proxyPort;
    settings.pszProxyUser = kUser;
    settings.pszProxyPassword = kPassword;
    ASSERT_EQ(PCSStart(&settings), 1);
  }

  void Send(RequestTrace* trace) {
    auto request = NewRequest("127.0.0.1", 4711, "Echo", "hello", trace);
    ASSERT_NE(PCSSubmit(request.get()), 0u);
    request.release();
    ASSERT_TRUE(trace->WaitFinal(20000));
  }

  RequestTrace defaults_;
};

TEST_F(DigestTest, DigestIsChosenOverBasicAndTheBasicTokenIsNotSentAgain) {
  ScriptedServer proxy(
      {.reply = Refusal("Proxy-Authenticate: Basic realm=\"pcs\"\r\n"
                        "Proxy-Authenticate: Digest realm=\"pcs\", nonce=\"n0nce\", "
                        "algorithm=SHA-256, qop=\"auth\", opaque=\"op\"\r\n")});
  ASSERT_NE(proxy.Port(), 0);
  Start(proxy.Port());

  // Never asked before, the proxy gets the Basic token; its Digest challenge
  // is answered at once with the same credentials, and only that answer's
  // refusal goes to the host.
  RequestTrace first;
  Send(&first);
  EXPECT_THAT(first.Reasons(), ElementsAre(PCS_REASON_PROXYAUTH, PCS_REASON_FAILURE));
  EXPECT_EQ(first.FailureCode(), PCS_ERR_PROXYAUTH);
  RequestTrace second;
  Send(&second);
  ASSERT_TRUE(proxy.WaitForSessions(3));
  const std::vector<std::string> got = proxy.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got[0], HasSubstr("\r\nProxy-Authorization: Basic YWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"));
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_THAT(got[i], Not(HasSubstr("Basic"))) << i;
    EXPECT_EQ(Parameter(got[i], "algorithm"), "SHA-256");
    EXPECT_EQ(Parameter(got[i], "uri"), std::string("http://") + kServer + "/");
    EXPECT_EQ(Parameter(got[i], "opaque"), "op");
    EXPECT_EQ(Parameter(got[i], "qop"), "auth");
    const std::string ha1 = HexSha256(std::string(kUser) + ":pcs:" + kPassword);
    const std::string ha2 = HexSha256(std::string("POST:http://") + kServer + "/");
    EXPECT_EQ(Parameter(got[i], "response"),
              HexSha256(ha1 + ":n0nce:" + Parameter(got[i], "nc") + ":" +
                        Parameter(got[i], "cnonce") + ":auth:" + ha2));
  }
  // The kept nonce is used again with the next count and a new client nonce.
  EXPECT_EQ(Parameter(got[1], "nc"), "00000001");
  EXPECT_EQ(Parameter(got[2], "nc"), "00000002");
  EXPECT_NE(Parameter(got[1], "cnonce"), Parameter(got[2], "cnonce"));
}

TEST_F(DigestTest, AStaleNonceIsAnsweredWithoutTheHostOnceInARow) {
  ScriptedServer proxy(
      {.reply = Refusal("Proxy-Authenticate: Digest realm=\"pcs\", nonce=\"n\", stale=true, "
                        "qop=\"auth\"\r\n")});
  ASSERT_NE(proxy.Port(), 0);
  Start(proxy.Port());
  // First the Basic token and the Digest answer, then, with the challenge
  // kept, an answer and its answer to the new nonce: each pair is followed by
  // one question to the host.
  RequestTrace first;
  Send(&first);
  RequestTrace second;
  Send(&second);
  EXPECT_THAT(first.Reasons(), ElementsAre(PCS_REASON_PROXYAUTH, PCS_REASON_FAILURE));
  EXPECT_THAT(second.Reasons(), ElementsAre(PCS_REASON_PROXYAUTH, PCS_REASON_FAILURE));
  ASSERT_TRUE(proxy.WaitForSessions(4));
  const std::vector<std::string> got = proxy.Requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_THAT(got[0], HasSubstr("Proxy-Authorization: Basic "));
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(Parameter(got[i], "nonce"), "n") << i;
}

}  // namespace
}  // namespace pcs

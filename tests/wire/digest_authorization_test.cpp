#include "pcs/wire/digest_authorization.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "pcs/wire/proxy_challenge.h"

// The answers to a Digest challenge, checked against the worked example of
// RFC 7616 (section 3.9.1): the same user, realm, nonces, URI and method give
// the same response in both of its algorithms.
namespace pcs {
namespace {

constexpr char kExampleChallenge[] =
    "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=%s, "
    "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
    "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";

DigestChallenge ExampleChallenge(const char* algorithm) {
  char value[512];
  std::snprintf(value, sizeof value, kExampleChallenge, algorithm);
  ProxyChallenge challenge;
  EXPECT_EQ(challenge.Take(value, std::strlen(value)), 1);
  EXPECT_TRUE(challenge.OffersDigest()) << value;
  return challenge.Digest();
}

std::string Answer(const DigestChallenge& challenge, const char* method = "GET",
                   uint32_t nonceCount = 1) {
  const ByteString value =
      DigestAuthorization(challenge, ByteString("Mufasa"), ByteString("Circle of Life"), method,
                          ByteString("/dir/index.html"),
                          ByteString("f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"), nonceCount);
  return value.Text() != nullptr ? value.Text() : "";
}

std::string ExpectedAnswer(const char* algorithm, const char* response) {
  return std::string(
             "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
             "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", "
             "algorithm=") +
         algorithm + ", response=\"" + response +
         "\", qop=auth, nc=00000001, cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
         "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
}

TEST(DigestAuthorization, AnswersTheWorkedExampleInBothAlgorithms) {
  EXPECT_EQ(Answer(ExampleChallenge("MD5")),
            ExpectedAnswer("MD5", "8ca523f5e9506fed4657c9700eebdbec"));
  EXPECT_EQ(Answer(ExampleChallenge("SHA-256")),
            ExpectedAnswer("SHA-256",
                           "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"));
}

TEST(DigestAuthorization, ResponseFollowsMethodCountSessionAndQuotesTheUser) {
  const DigestChallenge md5 = ExampleChallenge("MD5");
  const std::string get = Answer(md5);
  EXPECT_NE(Answer(md5, "POST"), get);
  const std::string second = Answer(md5, "GET", 2);
  EXPECT_NE(second.find("nc=00000002"), std::string::npos);
  EXPECT_NE(second, get);
  // The session variant hashes the nonces into the first hash: another response.
  const std::string session = Answer(ExampleChallenge("MD5-sess"));
  EXPECT_NE(session.find("algorithm=MD5-sess"), std::string::npos);
  EXPECT_NE(session.substr(session.find("response=")), get.substr(get.find("response=")));

  const ByteString quoted =
      DigestAuthorization(md5, ByteString("a\"b\\c"), ByteString("pw"), "POST",
                          ByteString("http://h:1/"), ByteString("c"), 1);
  EXPECT_NE(std::string(quoted.Text()).find("username=\"a\\\"b\\\\c\""), std::string::npos);
}

TEST(DigestAuthorization, ChallengeWithoutQopGetsTheOlderForm) {
  constexpr char kOld[] = "Digest realm=\"r\", nonce=\"n\"";
  ProxyChallenge challenge;
  challenge.Take(kOld, sizeof kOld - 1);
  ASSERT_TRUE(challenge.OffersDigest());
  const ByteString value = DigestAuthorization(challenge.Digest(), ByteString("u"), ByteString("p"),
                                               "POST", ByteString("/"), ByteString("c"), 1);
  const std::string text = value.Text();
  EXPECT_EQ(text.find("qop="), std::string::npos);
  EXPECT_EQ(text.find("cnonce="), std::string::npos);
  EXPECT_EQ(text.find("opaque="), std::string::npos);
}

TEST(DigestAuthorization, ClientNoncesAreFreshHex) {
  const ByteString first = NewClientNonce();
  const ByteString second = NewClientNonce();
  ASSERT_EQ(first.Length(), 32u);
  EXPECT_EQ(std::string(first.Text()).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(std::string(first.Text()), std::string(second.Text()));
}

}  // namespace
}  // namespace pcs

#include "pcs/wire/proxy_challenge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// Reading what a proxy's Proxy-Authenticate headers offer.
namespace pcs {
namespace {

std::string Text(const ByteString& text) { return text.Text() != nullptr ? text.Text() : ""; }

ProxyChallenge Read(const std::vector<const char*>& headers) {
  ProxyChallenge challenge;
  for (const char* value : headers) EXPECT_EQ(challenge.Take(value, std::strlen(value)), 1);
  return challenge;
}

TEST(ProxyChallenge, WhatIsOffered) {
  const struct {
    std::vector<const char*> headers;
    bool basic;
    bool digest;
    DigestAlgorithm algorithm;
    const char* nonce;
  } cases[] = {
      {{"Basic realm=\"pcs\""}, true, false, DigestAlgorithm::kMd5, ""},
      {{"Basic realm=\"pcs\"", "Digest realm=\"pcs\", nonce=\"n1\", qop=\"auth\""},
       true,
       true,
       DigestAlgorithm::kMd5,
       "n1"},
      // Two challenges in one header, the Digest one first.
      {{"Digest realm=\"a, b\", nonce=n2, qop=auth, Basic realm=\"x\""},
       true,
       true,
       DigestAlgorithm::kMd5,
       "n2"},
      {{"digest NONCE=\"n3\", ALGORITHM=sha-256-SESS, qop=\"auth-int,auth\""},
       false,
       true,
       DigestAlgorithm::kSha256Sess,
       "n3"},
      // The first answerable Digest challenge counts.
      {{"Digest nonce=\"a\", algorithm=SHA-512-256", "Digest nonce=\"b\", algorithm=SHA-256",
        "Digest nonce=\"c\""},
       false,
       true,
       DigestAlgorithm::kSha256,
       "b"},
      // Unanswerable: auth-int only, no nonce, an unknown algorithm.
      {{"Digest nonce=\"a\", qop=\"auth-int\""}, false, false, DigestAlgorithm::kMd5, ""},
      {{"Digest realm=\"r\""}, false, false, DigestAlgorithm::kMd5, ""},
      {{"Negotiate", "NTLM abcd==", "Basic realm=r"}, true, false, DigestAlgorithm::kMd5, ""},
      {{"", ",,,", "\"", "Digest", "Digest nonce=\"unterminated"},
       false,
       true,
       DigestAlgorithm::kMd5,
       "unterminated"},
  };
  for (const auto& c : cases) {
    const ProxyChallenge challenge = Read(c.headers);
    const std::string shown = c.headers.front();
    EXPECT_EQ(challenge.OffersBasic(), c.basic) << shown;
    EXPECT_EQ(challenge.OffersDigest(), c.digest) << shown;
    if (!c.digest) continue;
    EXPECT_EQ(challenge.Digest().algorithm, c.algorithm) << shown;
    EXPECT_EQ(Text(challenge.Digest().nonce), c.nonce) << shown;
  }
}

TEST(ProxyChallenge, KeepsRealmOpaqueAndStaleWithEscapesUndone) {
  const ProxyChallenge challenge = Read(
      {"Digest realm=\"a \\\"quoted\\\" realm\", nonce=\"n\", opaque=\"\", stale=TRUE, qop=auth"});
  ASSERT_TRUE(challenge.OffersDigest());
  EXPECT_EQ(Text(challenge.Digest().realm), "a \"quoted\" realm");
  EXPECT_TRUE(challenge.Digest().hasOpaque);
  EXPECT_EQ(Text(challenge.Digest().opaque), "");
  EXPECT_TRUE(challenge.Digest().stale);
  EXPECT_TRUE(challenge.Digest().qopAuth);

  const ProxyChallenge fresh = Read({"Digest nonce=\"n\", stale=false"});
  EXPECT_FALSE(fresh.Digest().stale);
  EXPECT_FALSE(fresh.Digest().hasOpaque);
}

}  // namespace
}  // namespace pcs

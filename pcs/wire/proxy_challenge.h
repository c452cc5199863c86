// pcs/wire/proxy_challenge.h
//
// What a proxy asks for when it refuses a request with 407: read from its
// Proxy-Authenticate headers, whether it offers Basic, and the first Digest
// challenge this library can answer (MD5, MD5-sess, SHA-256 or SHA-256-sess,
// with qop "auth" or without qop).
#pragma once

#include <cstddef>

#include "pcs/common/byte_string.h"

namespace pcs {

enum class DigestAlgorithm { kMd5, kMd5Sess, kSha256, kSha256Sess };

// One Digest challenge, as far as an answer needs it.
struct DigestChallenge {
  DigestAlgorithm algorithm = DigestAlgorithm::kMd5;
  ByteString realm;
  ByteString nonce;
  ByteString opaque;
  bool hasOpaque = false;  // echoed, even when empty, only when given
  bool qopAuth = false;    // "auth" was offered; without it the answer takes the older form
  bool stale = false;      // the credentials were right, only the nonce has expired
};

class ProxyChallenge {
 public:
  // Takes the value of one Proxy-Authenticate header, which may hold several
  // challenges. A later answerable Digest challenge does not replace the
  // first. 0 when memory ran out for the texts of a Digest challenge (it is
  // then not taken); 1 otherwise, whatever the value held.
  int Take(const char* value, size_t length);

  bool OffersBasic() const { return basic_; }
  // True when a Digest challenge that can be answered was taken.
  bool OffersDigest() const { return digest_; }
  const DigestChallenge& Digest() const { return challenge_; }

 private:
  bool basic_ = false;
  bool digest_ = false;
  DigestChallenge challenge_;
};

}  // namespace pcs

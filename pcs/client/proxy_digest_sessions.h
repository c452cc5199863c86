// pcs/client/proxy_digest_sessions.h
//
// What the library remembers of each proxy that asked for Digest credentials:
// its latest challenge and how often its nonce has been used, so that later
// requests answer it at once, with the next count, and never send such a
// proxy the Basic token. Proxies are named by "host:port". Safe for many
// workers at once.
#pragma once

#include <cstdint>
#include <vector>

#include "pcs/common/byte_string.h"
#include "pcs/threads/read_write_lock.h"
#include "pcs/wire/proxy_challenge.h"

namespace pcs {

class ProxyDigestSessions {
 public:
  // Keeps the challenge for the proxy, in place of an earlier one; a new
  // nonce starts unused, the same one keeps its count. 0 when memory ran out (nothing changes
  // then).
  int Remember(const ByteString& proxy, const DigestChallenge& challenge);
  // 1 with the proxy's challenge and the next count of its nonce when the
  // proxy asked for Digest; 0 when it never did (or was forgotten); -1 when
  // memory ran out for the copy.
  int NextUse(const ByteString& proxy, DigestChallenge* challenge, uint32_t* nonceCount);
  // The proxy asked for Basic alone: it is answered as one that never asked.
  void Forget(const ByteString& proxy);

 private:
  struct Session {
    ByteString proxy;
    DigestChallenge challenge;
    uint32_t uses = 0;
  };

  ReadWriteLock lock_;
  std::vector<Session> sessions_;
};

}  // namespace pcs

#include "pcs/client/proxy_digest_sessions.h"

#include <cstring>
#include <new>
#include <utility>

namespace pcs {
namespace {

// A copy that kept every text, or the failure to make one.
bool Copied(const DigestChallenge& from, DigestChallenge* to) {
  *to = from;
  return to->realm.Length() == from.realm.Length() && to->nonce.Length() == from.nonce.Length() &&
         to->opaque.Length() == from.opaque.Length();
}

}  // namespace

int ProxyDigestSessions::Remember(const ByteString& proxy, const DigestChallenge& challenge) {
  Session made;
  made.proxy = proxy;
  if (made.proxy.Length() != proxy.Length() || !Copied(challenge, &made.challenge)) return 0;
  const WriteHold hold(&lock_);
  for (Session& session : sessions_) {
    if (session.proxy.EqualsNoCase(proxy)) {
      // The count is that of the nonce's uses: the same nonce again goes on counting.
      const bool sameNonce = session.challenge.nonce.Length() == challenge.nonce.Length() &&
                             std::memcmp(session.challenge.nonce.Text(), challenge.nonce.Text(),
                                         challenge.nonce.Length()) == 0;
      if (sameNonce) made.uses = session.uses;
      session = std::move(made);
      return 1;
    }
  }
  try {
    sessions_.push_back(std::move(made));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

int ProxyDigestSessions::NextUse(const ByteString& proxy, DigestChallenge* challenge,
                                 uint32_t* nonceCount) {
  const WriteHold hold(&lock_);
  for (Session& session : sessions_) {
    if (!session.proxy.EqualsNoCase(proxy)) continue;
    if (!Copied(session.challenge, challenge)) return -1;
    *nonceCount = ++session.uses;
    return 1;
  }
  return 0;
}

void ProxyDigestSessions::Forget(const ByteString& proxy) {
  const WriteHold hold(&lock_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->proxy.EqualsNoCase(proxy)) {
      sessions_.erase(it);
      return;
    }
  }
}

}  // namespace pcs

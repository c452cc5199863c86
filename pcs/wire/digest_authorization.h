// pcs/wire/digest_authorization.h
//
// The answer to a proxy's Digest challenge for one request: the value of its
// Proxy-Authorization header, with the response computed from the user, the
// password, the method, the request URI, a client nonce and the count of the
// challenge's uses, in the challenge's algorithm.
#pragma once

#include <cstdint>

#include "pcs/common/byte_string.h"
#include "pcs/wire/proxy_challenge.h"

namespace pcs {

// "Digest username=..., realm=..., nonce=..., uri=..., algorithm=...,
// response=..." and, with qop "auth", "qop=auth, nc=..., cnonce=...", then the
// opaque value when the challenge gave one. The empty string when a hash
// could not be computed or memory ran out.
ByteString DigestAuthorization(const DigestChallenge& challenge, const ByteString& user,
                               const ByteString& password, const char* method,
                               const ByteString& uri, const ByteString& clientNonce,
                               uint32_t nonceCount);

// A new client nonce: 16 random bytes as 32 hex digits. Empty when no random
// bytes could be had.
ByteString NewClientNonce();

}  // namespace pcs

// pcs/wire/exchange.h
//
// One PCS request/reply exchange on a connection that is already connected,
// run on the calling thread: the request goes out, the reply head is read and
// judged, the body is received into memory or, when long, straight into a
// mapped spool file in the library's temporary folder, and the request's
// callback gets a progress record per receive and one reply record, only for a
// STATUS_OK reply. Nothing the exchange made outlives the call (no spool file,
// no descriptor); the connection is left open for the caller to dispose of.
// The only way to end it from outside is to close the connection from another
// thread, which fails the pending send or receive at once.
#pragma once

#include <cstdint>

#include "pcs/common/byte_string.h"
#include "pcs/pcs_client.h"
#include "pcs/wire/exchange_status.h"
#include "pcs/wire/proxy_challenge.h"
#include "pcs/wire/reply_parser.h"
#include "pcs/wire/socket_connection.h"

namespace pcs {

// Bodies of at most this many bytes are received into memory, longer ones into
// a spool file.
inline constexpr uint32_t SPOOL_THRESHOLD = 10240;
// Spool names, with the folder, are formed in an area of this size.
inline constexpr uint32_t kSpoolNameArea = 1024;
// After the first spool name, this many numbered ones are tried.
inline constexpr int32_t kSpoolNameAlternatives = 1000;

// What a proxied exchange says to a proxy that asked for more than the Basic
// token: the Proxy-Authorization value sent in place of that token (none
// when empty), and, on return, what the proxy's reply asked for.
struct ProxyDialogue {
  bool replacesBasic = false;  // false: the Basic token as without a dialogue
  ByteString authorization;
  ProxyChallenge challenge;
};

// Runs the exchange for `request` (its host, port, service name, data,
// callback and user data). The proxy credentials go into the request only
// behind a proxy. `status` is preset by the caller (STATUS_FAILED) and holds
// the judged outcome on return. Each byte of the reply head must come within
// headByteLimitMs, and each byte of the body within bodyByteLimitMs (negative:
// no limit). 1 when the reply was STATUS_OK and its whole body was
// delivered to the callback; 0 otherwise: the request could not be composed or
// sent, the head could not be read or was refused, the body area could not be
// made, the body broke off, or the status was not STATUS_OK (a body announced
// with it is still read, then dropped; but a 407's body is never read).
// With a dialogue, its authorization replaces the Basic token and the reply's
// challenges are kept in it.
int Exchange(SocketConnection& connection, int32_t behindProxy, const ByteString& proxyUser,
             const ByteString& proxyPassword, const CPCSRequest& request, ExchangeStatus* status,
             int32_t headByteLimitMs = kHeadByteLimitMs, int32_t bodyByteLimitMs = -1,
             ProxyDialogue* dialogue = nullptr);

}  // namespace pcs

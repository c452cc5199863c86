// pcs/wire/reply_parser.h
//
// Reading and judging the head of a PCS reply: status lines (any number of
// 100 lines first), header lines up to the empty line, condensed into an
// ExchangeStatus and the announced body length. The bytes that have come are
// looked at before they are taken, and only the head's own are taken, so no
// byte of the body is taken off the socket; a head that comes in one piece is
// read with one wait and two receives.
#pragma once

#include <cstdint>

#include "pcs/common/byte_string.h"
#include "pcs/wire/exchange_status.h"
#include "pcs/wire/proxy_challenge.h"
#include "pcs/wire/socket_connection.h"

namespace pcs {

// The longest wait for each byte of a head line in production.
inline constexpr int32_t kHeadByteLimitMs = 60000;
// A line and its CR must stay below this many bytes: at most 2046 bytes of text.
inline constexpr uint32_t kHeadLineArea = 2048;
// A reply head, its status lines and any 100 heads before it included, may
// have at most this many bytes, line ends included: room for any head a
// server or proxy sends in practice, while a head without end is refused.
inline constexpr uint32_t kReplyHeadLimit = 64 * 1024;
// The content length when the head gave none.
inline constexpr int32_t kNoContentLength = -1;

// Reads one line ending in CR LF, each byte within byteLimitMs. 1 with the text
// before the CR (up to a NUL inside it) in `line`; 0 with `line` empty on a
// time-out, a closed connection, a receive error, a text of more than 2046
// bytes, or a CR not followed by LF. A lone LF is part of the text. It takes
// off the socket the line, its CR and the byte after the CR, and nothing more;
// a line that fails takes what it had taken when it failed.
int ReadLine(SocketConnection& connection, ByteString* line,
             int32_t byteLimitMs = kHeadByteLimitMs);

// Splits at the first `separator`: 1 with the bytes before it and after it, 0
// (outputs untouched) when it does not occur. `after` may be `source` itself.
int SplitAt(const ByteString& source, ByteString* before, ByteString* after, char separator);

// Judges a status line ("HTTP/1.0 200 OK"). 1 when it is well formed, whatever
// the code; 0 when not. `status` is always set: STATUS_FAILED for a malformed
// line, else by the code (100, 200, 407, 500 with its reason, others).
int ParseStatusLine(ByteString line, ExchangeStatus* status);

// Takes one header line: Content-Length (a signed decimal; left as it was when
// none can be read or it does not fit in 32 bits) and Server set their outputs,
// later lines replacing earlier ones; other headers are ignored. 1 when the
// line has a colon, else 0; also 0 when memory for the Server value ran out.
int ParseHeaderLine(int32_t* contentLength, ByteString* server, ByteString line);

// Reads and judges the whole head. A 200 whose Server is not PCS_VERSION
// becomes STATUS_BAD_VERSION; a 200 without Content-Length then becomes
// STATUS_FAILED and fails. 1 when the head was read and the body may follow
// (whatever the status); 0 when the exchange fails here: a line could not be
// read, a header line had no colon, or a 200 had no length. A head that could
// frame the body in more than one way or hides bytes is refused with
// STATUS_FAILED, whatever its status line said: more than kReplyHeadLimit
// bytes, a NUL anywhere, any Transfer-Encoding, a Content-Length that is not
// plain digits within 32 bits, or two Content-Lengths that differ. `contentLength` is
// kNoContentLength unless the head gave one. It takes off the socket what
// ReadLine would take line by line, and nothing after the last line it read.
// With a challenge, every Proxy-Authenticate header goes into it (also 0 when
// memory ran out for it).
int ReadReplyHead(SocketConnection& connection, ExchangeStatus* status, int32_t* contentLength,
                  int32_t byteLimitMs = kHeadByteLimitMs, ProxyChallenge* challenge = nullptr);

}  // namespace pcs

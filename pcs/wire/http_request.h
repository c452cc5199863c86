// pcs/wire/http_request.h
//
// The bytes that carry one PCS request: an HTTP/1.0 POST of the request's
// tagged data to the absolute URI of the PCS server, the same whether the
// connection goes to the server or to a proxy. On the wire, in order: the
// request line, the header block (User-Agent, Content-Type, Content-Length and,
// behind a proxy with credentials, Proxy-Authorization; nothing else), the
// empty line, the body.
#pragma once

#include <cstdint>

#include "pcs/common/byte_string.h"
#include "pcs/pcs_client.h"
#include "pcs/wire/socket_connection.h"
#include "pcs/wire/tagged_data.h"

namespace pcs {

// The protocol version: the User-Agent of every request and the Server value
// every reply must carry.
inline constexpr char PCS_VERSION[] = "PCS/1.00";

// The request line must fit in this many bytes with its terminator.
inline constexpr uint32_t kRequestLineArea = 256;

// "POST http://<host>:<port>/ HTTP/1.0" and CR LF, an IPv6 address given
// without brackets put in them. The empty string, so that
// nothing is sent, when the line would pass 255 characters or the host is null
// or holds a space or a control character (which would break the line apart).
ByteString ComposeRequestLine(const CPCSRequest& request);

// Writes the request line that ComposeRequestLine makes into `line`, an area
// of kRequestLineArea bytes, with a NUL after it: its length, or 0 (the line
// refused) where ComposeRequestLine gives the empty string.
uint32_t WriteRequestLine(const CPCSRequest& request, char* line);

// Room for the header lines that every request has: User-Agent,
// Content-Type and Content-Length.
inline constexpr uint32_t kFixedHeadersArea = 128;

// Writes those lines, each ending in CR LF, into `area` (kFixedHeadersArea
// bytes), with a NUL after them: their length, or 0 when they do not fit.
uint32_t WriteFixedHeaders(int32_t bodyLength, char* area);

// The Proxy-Authorization line, CR LF included, that ComposeHeaders adds for
// the credentials: 1 with the line, empty when none goes out; 0 when memory
// ran out.
int BasicAuthorizationLine(const ByteString& proxyUser, const ByteString& proxyPassword,
                           int32_t behindProxy, ByteString* line);

// "Proxy-Authorization: <authorization>" and CR LF, the line that replaces
// the Basic one once a proxy's challenge was answered: 1 with the line, empty
// for an empty authorization; 0 when memory ran out.
int AuthorizationLine(const ByteString& authorization, ByteString* line);

// The absolute URI of the request line, "http://<host>:<port>/"; empty when
// there is no request line.
ByteString RequestUri(const CPCSRequest& request);

// The header lines, each ending in CR LF, without the empty line after them.
// Proxy-Authorization is present only behind a proxy when the user name or
// the password is not empty; its Basic token is one line whatever the length.
// The empty string when memory ran out.
ByteString ComposeHeaders(const ByteString& proxyUser, const ByteString& proxyPassword,
                          int32_t behindProxy, int32_t bodyLength);

// Standard Base64 with "=" padding and no line breaks, of the input after its
// line ends were made canonical (a CR, or an LF not after a CR, becomes CR LF).
// The empty string for no input or when memory ran out.
ByteString Base64Encode(const void* bytes, uint32_t length);

// Sends request line, header block, empty line and body one after the other
// as one write, without a time limit. 1 when all four went out; 0 when a send
// failed (what went out stays out), or, before anything is sent, when the body
// could not be assembled.
int SendRequest(SocketConnection& connection, const ByteString& requestLine,
                const ByteString& headers, const ByteString& emptyLine, TaggedData& body);

}  // namespace pcs

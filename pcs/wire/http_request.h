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

// The absolute URI of the request line, "http://<host>:<port>/"; empty when
// there is no request line.
ByteString RequestUri(const CPCSRequest& request);

// The header lines, each ending in CR LF, without the empty line after them.
// Proxy-Authorization is present only behind a proxy when the user name or
// the password is not empty; its Basic token is one line whatever the length.
// The empty string when memory ran out.
ByteString ComposeHeaders(const ByteString& proxyUser, const ByteString& proxyPassword,
                          int32_t behindProxy, int32_t bodyLength);

// The header lines with "Proxy-Authorization: <authorization>" in place of
// the Basic line, or no such line when the authorization is empty. The empty
// string when memory ran out.
ByteString ComposeHeadersWithAuthorization(const ByteString& authorization, int32_t bodyLength);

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

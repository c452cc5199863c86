#include "pcs/wire/http_request.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "pcs/common/allocation.h"

namespace pcs {
namespace {

// The Base64 digit of a 6-bit value.
char Base64Digit(uint32_t value) {
  if (value < 26) return static_cast<char>('A' + value);
  if (value < 52) return static_cast<char>('a' + (value - 26));
  if (value < 62) return static_cast<char>('0' + (value - 52));
  return value == 62 ? '+' : '/';
}

bool FitsInLine(const char* host) {
  for (const char* c = host; *c != '\0'; ++c) {
    // Compared as unsigned: where char is signed, a byte from 0x80 up would be negative and be
    // refused as a control character. An empty host passes.
    const auto byte = static_cast<unsigned char>(*c);
    if (byte <= ' ' || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace

uint32_t WriteRequestLine(const CPCSRequest& request, char* line) {
  if (request.pszHost == nullptr || !FitsInLine(request.pszHost)) return 0;
  // An IPv6 address goes in brackets, as the URI wants it; names and IPv4
  // addresses have no colon.
  const bool bare = std::strchr(request.pszHost, ':') != nullptr && request.pszHost[0] != '[';
  int length = std::snprintf(line, kRequestLineArea, "POST http://%s%s%s:%" PRIu32 "/ HTTP/1.0\r\n",
                             bare ? "[" : "", request.pszHost, bare ? "]" : "", request.nPort);
  // A line that does not fit is refused whole, never cut.
  if (length < 0 || static_cast<uint32_t>(length) >= kRequestLineArea) return 0;
  return static_cast<uint32_t>(length);
}

ByteString ComposeRequestLine(const CPCSRequest& request) {
  char line[kRequestLineArea];
  const uint32_t length = WriteRequestLine(request, line);
  if (length == 0) return ByteString();
  return ByteString(line, length);
}

ByteString RequestUri(const CPCSRequest& request) {
  const ByteString line = ComposeRequestLine(request);
  static constexpr char kMethod[] = "POST ";
  static constexpr char kVersion[] = " HTTP/1.0\r\n";
  const uint32_t around = (sizeof kMethod - 1) + (sizeof kVersion - 1);
  if (line.Length() <= around) return ByteString();
  const uint32_t length = line.Length() - around;
  ByteString uri(line.Text() + (sizeof kMethod - 1), length);
  return uri.Length() == length ? uri : ByteString();
}

ByteString Base64Encode(const void* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0) return ByteString();
  const auto* in = static_cast<const uint8_t*>(bytes);

  // This pass only counts, to size the buffer; the second must apply the same tests or it would
  // write past the end. For "a", LF, "b", CR, LF the count goes 1, 3, 4, 6, and the final LF adds
  // nothing because its CR already counted for both.
  size_t canonicalLength = 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (in[i] == '\r' || (in[i] == '\n' && (i == 0 || in[i - 1] != '\r'))) {
      canonicalLength += 2;
    } else if (in[i] != '\n') {
      ++canonicalLength;
    }
  }
  std::unique_ptr<uint8_t[]> canonical(NewArray<uint8_t>(canonicalLength));
  if (!canonical) return ByteString();
  size_t n = 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (in[i] == '\r' || (in[i] == '\n' && (i == 0 || in[i - 1] != '\r'))) {
      canonical[n++] = '\r';
      canonical[n++] = '\n';
    } else if (in[i] != '\n') {
      canonical[n++] = in[i];
    }
  }

  // Four digits for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  const size_t encodedLength = (canonicalLength + 2) / 3 * 4;
  if (encodedLength >= UINT32_MAX) return ByteString();
  std::unique_ptr<char[]> encoded(NewArray<char>(encodedLength));
  if (!encoded) return ByteString();
  size_t out = 0;
  for (size_t i = 0; i < canonicalLength; i += 3) {
    const size_t left = canonicalLength - i;
    // The bytes fill a 24-bit group from the top, and missing ones stay zero. "Ma" gives 0x4D6100,
    // whose digits 19, 22 and 4 are "TWE"; the fourth place has no byte behind it and becomes "=".
    uint32_t group = static_cast<uint32_t>(canonical[i]) << 16;
    if (left > 1) group |= static_cast<uint32_t>(canonical[i + 1]) << 8;
    if (left > 2) group |= canonical[i + 2];
    encoded[out++] = Base64Digit(group >> 18 & 0x3F);
    encoded[out++] = Base64Digit(group >> 12 & 0x3F);
    encoded[out++] = left > 1 ? Base64Digit(group >> 6 & 0x3F) : '=';
    encoded[out++] = left > 2 ? Base64Digit(group & 0x3F) : '=';
  }
  return ByteString(encoded.get(), static_cast<uint32_t>(encodedLength));
}

uint32_t WriteFixedHeaders(int32_t bodyLength, char* area) {
  const int length = std::snprintf(area, kFixedHeadersArea,
                                   "User-Agent: %s\r\n"
                                   "Content-Type: application/tagged-data\r\n"
                                   "Content-Length: %" PRId32 "\r\n",
                                   PCS_VERSION, bodyLength);
  if (length < 0 || static_cast<uint32_t>(length) >= kFixedHeadersArea) return 0;
  return static_cast<uint32_t>(length);
}

namespace {

// "Proxy-Authorization: ", the lead, the value and CR LF. 0 when memory ran out.
int WithLead(const char* lead, const ByteString& value, ByteString* line) {
  static constexpr char kName[] = "Proxy-Authorization: ";
  ByteString made = ByteString(kName) + lead + value + "\r\n";
  // Concatenation gives the empty string when memory runs out.
  if (made.Length() != (sizeof kName - 1) + std::strlen(lead) + value.Length() + 2) return 0;
  *line = static_cast<ByteString&&>(made);
  return 1;
}

}  // namespace

int BasicAuthorizationLine(const ByteString& proxyUser, const ByteString& proxyPassword,
                           int32_t behindProxy, ByteString* line) {
  *line = ByteString();
  if (!behindProxy || (proxyUser.Length() == 0 && proxyPassword.Length() == 0)) return 1;
  const ByteString credentials = proxyUser + ":" + proxyPassword;
  if (credentials.Length() != proxyUser.Length() + 1 + proxyPassword.Length()) return 0;
  const ByteString token = Base64Encode(credentials.Text(), credentials.Length());
  if (token.Length() == 0) return 0;
  return WithLead("Basic ", token, line);
}

int AuthorizationLine(const ByteString& authorization, ByteString* line) {
  *line = ByteString();
  if (authorization.Length() == 0) return 1;
  return WithLead("", authorization, line);
}

ByteString ComposeHeaders(const ByteString& proxyUser, const ByteString& proxyPassword,
                          int32_t behindProxy, int32_t bodyLength) {
  ByteString line;
  char fixed[kFixedHeadersArea];
  const uint32_t fixedLength = WriteFixedHeaders(bodyLength, fixed);
  if (fixedLength == 0 || !BasicAuthorizationLine(proxyUser, proxyPassword, behindProxy, &line)) {
    return ByteString();
  }
  ByteString headers(fixed, fixedLength);
  if (line.Length() == 0) return headers;
  headers = headers + line;
  // Concatenation gives the empty string when memory runs out.
  return headers.Length() == fixedLength + line.Length() ? headers : ByteString();
}

int SendRequest(SocketConnection& connection, const ByteString& requestLine,
                const ByteString& headers, const ByteString& emptyLine, TaggedData& body) {
  // An assembly that runs out of memory gives no bytes for a nonzero size, and
  // the request then fails before any of it is sent.
  const uint8_t* bodyBytes = body.Bytes();
  // Written whole, the request leaves in as few segments as its length needs,
  // and no piece of it waits for the acknowledgement of another.
  const platform::SocketPiece pieces[] = {
      {requestLine.Text(), requestLine.Length()},
      {headers.Text(), headers.Length()},
      {emptyLine.Text(), emptyLine.Length()},
      {bodyBytes, body.Size()},
  };
  // The pieces only point into the arguments and go out in array order.
  return connection.SendAllPieces(pieces, 4);
}

}  // namespace pcs

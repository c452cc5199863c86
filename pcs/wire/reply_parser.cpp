#include "pcs/wire/reply_parser.h"

#include <algorithm>
#include <cstring>

#include "pcs/wire/http_request.h"

namespace pcs {
namespace {

constexpr char kBlanks[] = " \t";

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads an optional sign and decimal digits after leading white space, as
// atoi and sscanf("%d") do, into `value`. 0 when no digit follows. A value
// outside 32 bits is reported as `fits` false instead of being wrapped.
int ReadDecimal(const char* text, int64_t* value, bool* fits) {
  while (IsSpace(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  if (*text < '0' || *text > '9') return 0;
  int64_t magnitude = 0;
  *fits = true;
  for (; *text >= '0' && *text <= '9'; ++text) {
    magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > int64_t{INT32_MAX} + 1) {
      *fits = false;
      magnitude = int64_t{INT32_MAX} + 1;
    }
  }
  *value = negative ? -magnitude : magnitude;
  if (*value > INT32_MAX || *value < INT32_MIN) *fits = false;
  return 1;
}

// The code as atoi reads it: 0 when there are no digits; a code beyond 32 bits
// is no known code and reads as the nearest 32-bit value.
int32_t CodeValue(const char* text) {
  int64_t value = 0;
  bool fits = true;
  if (!ReadDecimal(text, &value, &fits)) return 0;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Byte-wise comparison with letters folded to lower case: below 0, 0 or above 0.
int CompareFolded(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const auto x = static_cast<unsigned char>(LowerAscii(*a));
    const auto y = static_cast<unsigned char>(LowerAscii(*b));
    if (x != y || x == 0) return x - y;
  }
}

}  // namespace

int ReadLine(SocketConnection& connection, ByteString* line, int32_t byteLimitMs) {
  *line = ByteString();
  // The longest text with its CR, and one byte more, so that a look ahead can
  // also see the byte after the CR.
  char area[kHeadLineArea + 1] = {};
  uint32_t counted = 0;  // text bytes taken
  // The bytes that have come are looked at before any is taken, and only the
  // line's own are taken: no byte after the line leaves the socket, exactly as
  // when the line is read one byte per receive, failures included, but in a
  // few receives per line instead of two system calls per byte.
  for (;;) {
    const uint32_t room = kHeadLineArea - counted;  // what the text and its CR may still fill
    const int32_t peeked = connection.PeekWithin(area + counted, room + 1, byteLimitMs);
    if (peeked <= 0) return 0;
    const uint32_t seen = std::min(static_cast<uint32_t>(peeked), room);
    const void* cr = std::memchr(area + counted, '\r', seen);
    if (cr == nullptr) {
      if (!connection.TakePeeked(area + counted, seen)) return 0;
      counted += seen;
      if (counted == kHeadLineArea) return 0;
      continue;
    }
    const auto text = static_cast<uint32_t>(static_cast<const char*>(cr) - (area + counted));
    const uint32_t start = counted;
    counted += text;
    // The CR counts towards the area too; when it fills it, the line is too
    // long and the byte after the CR is not read.
    if (counted + 1 >= kHeadLineArea) {
      connection.TakePeeked(area + start, text + 1);
      return 0;
    }
    // The byte after the CR belongs to the line whatever it is: taken with the
    // rest when it has come, else waited for.
    const bool nextSeen = text + 1 < static_cast<uint32_t>(peeked);
    if (!connection.TakePeeked(area + start, text + (nextSeen ? 2 : 1))) return 0;
    char next = area[counted + 1];
    if (!nextSeen && connection.ReceiveWithin(&next, 1, byteLimitMs) != 1) return 0;
    area[counted] = '\0';
    area[counted + 1] = '\0';
    if (next != '\n') return 0;
    break;
  }
  // The CR and the byte after it are zeroed, so the text ends there or at a
  // NUL inside it.
  ByteString text(area);
  // A copy lost to memory would read as the empty line that ends the head.
  if (text.Length() != std::strlen(area)) return 0;
  *line = static_cast<ByteString&&>(text);
  return 1;
}

int SplitAt(const ByteString& source, ByteString* before, ByteString* after, char separator) {
  const char* text = source.Text();
  const uint32_t length = source.Length();
  if (text == nullptr) return 0;
  const void* found = std::memchr(text, separator, length);
  if (found == nullptr) return 0;
  const auto at = static_cast<uint32_t>(static_cast<const char*>(found) - text);
  ByteString head(text, at);
  ByteString tail(text + at + 1, length - at - 1);
  *before = static_cast<ByteString&&>(head);
  *after = static_cast<ByteString&&>(tail);
  return 1;
}

int ParseStatusLine(ByteString line, ExchangeStatus* status) {
  *status = STATUS_FAILED;
  ByteString version;
  ByteString rest;
  if (!SplitAt(line, &version, &rest, ' ')) return 0;
  // HTTP/1.0 and HTTP/1.1 sort above the bare word; so does any other text that
  // does, as the servers in the field have always been judged.
  if (CompareFolded(version.Length() > 0 ? version.Text() : "", "HTTP") <= 0) return 0;
  ByteString code;
  ByteString reason;
  if (!SplitAt(rest, &code, &reason, ' ')) return 0;
  code = code.Trim(kBlanks);
  reason = reason.Trim(kBlanks);
  const int32_t value = CodeValue(code.Length() > 0 ? code.Text() : "");
  if (value == 0) return 0;
  switch (value) {
    case 100:
      *status = STATUS_CONTINUE;
      break;
    case 200:
      *status = STATUS_OK;
      break;
    case 407:
      *status = STATUS_PROXY_AUTH;
      break;
    case 500:
      if (reason.EqualsNoCase(ByteString("Bad_Plugin_Name"))) {
        *status = STATUS_BAD_PLUGIN_NAME;
      } else if (reason.EqualsNoCase(ByteString("Bad_Version"))) {
        *status = STATUS_BAD_VERSION;
      }
      break;
    default:
      break;
  }
  return 1;
}

int ParseHeaderLine(int32_t* contentLength, ByteString* server, ByteString line) {
  ByteString name;
  ByteString value;
  if (!SplitAt(line, &name, &value, ':')) return 0;
  name = name.Trim(kBlanks);
  value = value.Trim(kBlanks);
  if (name.EqualsNoCase(ByteString("Content-Length"))) {
    int64_t number = 0;
    bool fits = false;
    if (ReadDecimal(value.Length() > 0 ? value.Text() : "", &number, &fits) && fits) {
      *contentLength = static_cast<int32_t>(number);
    }
  } else if (name.EqualsNoCase(ByteString("Server"))) {
    *server = value;
  }
  return 1;
}

int ReadReplyHead(SocketConnection& connection, ExchangeStatus* status, int32_t* contentLength,
                  int32_t byteLimitMs) {
  *contentLength = kNoContentLength;
  ByteString line;
  // A 100 line has no header block of its own: the line after it is the next
  // status line.
  do {
    if (!ReadLine(connection, &line, byteLimitMs)) return 0;
    ParseStatusLine(line, status);
  } while (*status == STATUS_CONTINUE);

  ByteString server;
  for (;;) {
    if (!ReadLine(connection, &line, byteLimitMs)) return 0;
    if (line.Length() == 0) break;
    if (!ParseHeaderLine(contentLength, &server, line)) return 0;
  }

  if (*status == STATUS_OK) {
    if (!server.EqualsNoCase(ByteString(PCS_VERSION))) *status = STATUS_BAD_VERSION;
    if (*contentLength == kNoContentLength) {
      *status = STATUS_FAILED;
      return 0;
    }
  }
  return 1;
}

}  // namespace pcs

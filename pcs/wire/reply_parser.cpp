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

// The text, up to its first NUL, equals the constant without regard to case.
// Compared with the constant's own bytes: a copy of the constant that lost its
// memory would read as empty and match an empty text.
bool IsNoCase(const ByteString& text, const char* constant) {
  return CompareFolded(text.Length() > 0 ? text.Text() : "", constant) == 0;
}

// A run of text inside a line, not copied.
struct TextSpan {
  const char* begin;
  const char* end;

  bool IsNoCase(const char* constant) const {
    const size_t length = std::strlen(constant);
    if (static_cast<size_t>(end - begin) != length) return false;
    for (size_t i = 0; i < length; ++i) {
      if (LowerAscii(begin[i]) != LowerAscii(constant[i])) return false;
    }
    return true;
  }
};

TextSpan TrimmedBlanks(const char* begin, const char* end) {
  while (begin < end && std::strchr(kBlanks, *begin) != nullptr) ++begin;
  while (end > begin && std::strchr(kBlanks, end[-1]) != nullptr) --end;
  return {begin, end};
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
      if (IsNoCase(reason, "Bad_Plugin_Name")) {
        *status = STATUS_BAD_PLUGIN_NAME;
      } else if (IsNoCase(reason, "Bad_Version")) {
        *status = STATUS_BAD_VERSION;
      }
      break;
    default:
      break;
  }
  return 1;
}

int ParseHeaderLine(int32_t* contentLength, ByteString* server, ByteString line) {
  const char* text = line.Text();
  if (text == nullptr) return 0;
  const char* end = text + line.Length();
  const auto* colon = static_cast<const char*>(std::memchr(text, ':', line.Length()));
  if (colon == nullptr) return 0;
  // Name and value are looked at in place, each up to a NUL in it: a part
  // copied out could lose its bytes to memory and read as another header, or
  // as none, and let an earlier Content-Length or Server stand.
  const auto at = static_cast<size_t>(colon - text);
  const char* nameEnd = static_cast<const char*>(std::memchr(text, '\0', at));
  const TextSpan name = TrimmedBlanks(text, nameEnd != nullptr ? nameEnd : colon);
  const char* valueEnd =
      static_cast<const char*>(std::memchr(colon + 1, '\0', line.Length() - at - 1));
  const TextSpan value = TrimmedBlanks(colon + 1, valueEnd != nullptr ? valueEnd : end);
  if (name.IsNoCase("Content-Length")) {
    int64_t number = 0;
    bool fits = false;
    // The digits end before the end of the value, which ends in a NUL or
    // in the line's terminator.
    if (ReadDecimal(value.begin, &number, &fits) && fits) {
      *contentLength = static_cast<int32_t>(number);
    }
  } else if (name.IsNoCase("Server")) {
    const auto length = static_cast<uint32_t>(value.end - value.begin);
    ByteString copy(value.begin, length);
    // Without memory for the value the head cannot be judged at all; an
    // empty value would judge the server foreign.
    if (copy.Length() != length) return 0;
    *server = static_cast<ByteString&&>(copy);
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
    if (!IsNoCase(server, PCS_VERSION)) *status = STATUS_BAD_VERSION;
    if (*contentLength == kNoContentLength) {
      *status = STATUS_FAILED;
      return 0;
    }
  }
  return 1;
}

}  // namespace pcs

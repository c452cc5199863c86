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

namespace {

// Bytes a single look at the socket may show of a head.
constexpr uint32_t kHeadWindow = 2 * kHeadLineArea;

// Reads head lines out of what has come: a peek shows the bytes, the lines are
// read out of them, and the bytes the lines used are taken off the socket in
// one receive when the peeked ones run out, before waiting for more, and when
// Take is called. What is taken is what a reader of one byte per receive would
// have taken by then, failures included; a head that came in one piece costs
// one wait, one peek and one receive.
class HeadReader {
 public:
  // A head reader refuses a NUL in a line and more than headLimit bytes of
  // lines in all; a reader of single lines takes a NUL as the end of the text.
  enum class Kind { kLines, kHead };

  HeadReader(SocketConnection& connection, int32_t byteLimitMs, Kind kind = Kind::kLines)
      : connection_(connection),
        byteLimitMs_(byteLimitMs),
        head_(kind == Kind::kHead),
        headLimit_(head_ ? kReplyHeadLimit : UINT32_MAX) {}
  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;

  // As ReadLine, except that what the line used may stay on the socket until
  // the next Take.
  int ReadLine(ByteString* line);

  // Takes off the socket the bytes the lines have used. 1, or 0 when the
  // receive failed.
  int Take();

  // True once a line failed for what the head held, not for what the
  // connection did: a NUL, or more bytes than a head may have.
  bool Refused() const { return refused_; }

 private:
  // The line's text, up to its CR, into `text` with a NUL after it, and its
  // length; the CR and the LF after it are used too. 0 as ReadLine.
  int ReadText(char* text, uint32_t* length);

  // Bytes the head may still use.
  uint32_t Left() const { return headLimit_ - std::min(headLimit_, taken_ + used_); }

  // Makes sure that a byte is there to use, waiting for it within the limit
  // when it has yet to come. 0 on a time-out, a closed connection or a
  // receive error.
  int Ensure();

  SocketConnection& connection_;
  const int32_t byteLimitMs_;
  const bool head_;
  const uint32_t headLimit_;
  bool refused_ = false;
  uint32_t taken_ = 0;  // bytes the lines used that are off the socket
  char window_[kHeadWindow];
  uint32_t peeked_ = 0;  // bytes in window_, all still on the socket
  uint32_t used_ = 0;    // of them, those the lines have used
};

int HeadReader::Ensure() {
  // The byte that would go beyond the limit is never read.
  if (Left() == 0) {
    refused_ = true;
    return 0;
  }
  if (used_ < peeked_) return 1;
  // A peek shows the socket's bytes from the first one on, and the socket
  // stays readable while any is there: the used ones must go before the wait
  // for more.
  if (!Take()) return 0;
  const int32_t peeked = connection_.PeekWithin(window_, kHeadWindow, byteLimitMs_);
  if (peeked <= 0) return 0;
  peeked_ = static_cast<uint32_t>(peeked);
  return 1;
}

int HeadReader::Take() {
  if (used_ == 0) return 1;
  // The receive writes over the window the very bytes it shows.
  const int taken = connection_.TakePeeked(window_, used_);
  std::memmove(window_, window_ + used_, peeked_ - used_);
  peeked_ -= used_;
  taken_ += used_;
  used_ = 0;
  return taken;
}

int HeadReader::ReadText(char* text, uint32_t* length) {
  uint32_t counted = 0;  // text bytes read
  for (;;) {
    if (!Ensure()) return 0;
    // Never more than the area still holds: the byte that fills it ends the
    // line as too long, whatever follows. Nor more than the head may have.
    const uint32_t seen = std::min({peeked_ - used_, kHeadLineArea - counted, Left()});
    const char* next = window_ + used_;
    const auto* cr = static_cast<const char*>(std::memchr(next, '\r', seen));
    const auto run = cr != nullptr ? static_cast<uint32_t>(cr - next) : seen;
    std::memcpy(text + counted, next, run);
    counted += run;
    used_ += run;
    if (cr != nullptr) break;
    if (counted == kHeadLineArea) return 0;
  }
  ++used_;  // the CR
  // The CR counts towards the area too; when it fills it, the line is too
  // long and the byte after the CR is not read.
  if (counted + 1 >= kHeadLineArea) return 0;
  if (!Ensure() || window_[used_++] != '\n') return 0;
  text[counted] = '\0';
  *length = counted;
  return 1;
}

int HeadReader::ReadLine(ByteString* line) {
  char text[kHeadLineArea];
  uint32_t length = 0;
  if (ReadText(text, &length)) {
    // In a head a NUL could hide the rest of a line from one reader and not
    // from another: the head is refused.
    if (head_ && std::memchr(text, '\0', length) != nullptr) {
      refused_ = true;
      *line = ByteString();
      return 0;
    }
    // The text ends at the CR or at a NUL inside it.
    ByteString result(text);
    // A copy lost to memory would read as the empty line that ends the head.
    if (result.Length() == std::strlen(text)) {
      *line = static_cast<ByteString&&>(result);
      return 1;
    }
  }
  *line = ByteString();
  return 0;
}

}  // namespace

int ReadLine(SocketConnection& connection, ByteString* line, int32_t byteLimitMs) {
  HeadReader reader(connection, byteLimitMs);
  const int read = reader.ReadLine(line);
  if (!reader.Take()) {
    *line = ByteString();
    return 0;
  }
  return read;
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

namespace {

// Refuses a header that would let the body be framed otherwise than by one
// plain length: any Transfer-Encoding, a Content-Length that is not plain
// decimal digits within 32 bits (blanks around them aside), and a
// Content-Length that says another length than one before it. 1 when the
// line may be taken; `announced` holds the length said so far.
int FramingAllows(const ByteString& line, int32_t* announced) {
  const char* text = line.Text();
  if (text == nullptr) return 1;
  const char* end = text + line.Length();
  const auto* colon = static_cast<const char*>(std::memchr(text, ':', line.Length()));
  if (colon == nullptr) return 1;  // refused as a line without a colon
  const TextSpan name = TrimmedBlanks(text, colon);
  if (name.IsNoCase("Transfer-Encoding")) return 0;
  if (!name.IsNoCase("Content-Length")) return 1;
  const TextSpan value = TrimmedBlanks(colon + 1, end);
  if (value.begin == value.end) return 0;
  int64_t number = 0;
  for (const char* digit = value.begin; digit < value.end; ++digit) {
    if (*digit < '0' || *digit > '9') return 0;
    number = std::min(number * 10 + (*digit - '0'), int64_t{INT32_MAX} + 1);
  }
  if (number > INT32_MAX) return 0;
  if (*announced != kNoContentLength && *announced != number) return 0;
  *announced = static_cast<int32_t>(number);
  return 1;
}

// A Proxy-Authenticate line goes to the challenge as well; 0 only when memory
// ran out for what it offered.
int TakeChallenge(const ByteString& line, ProxyChallenge* challenge) {
  const char* text = line.Text();
  if (challenge == nullptr || text == nullptr) return 1;
  const auto* colon = static_cast<const char*>(std::memchr(text, ':', line.Length()));
  if (colon == nullptr) return 1;
  if (!TrimmedBlanks(text, colon).IsNoCase("Proxy-Authenticate")) return 1;
  const TextSpan value = TrimmedBlanks(colon + 1, text + line.Length());
  return challenge->Take(value.begin, static_cast<size_t>(value.end - value.begin));
}

// The status lines and the header lines up to the empty line. 1 when all were
// read, every header line had its colon and the framing was plain; on a
// refused framing `refused` is set.
int ReadHeadLines(HeadReader& reader, ExchangeStatus* status, int32_t* contentLength,
                  ByteString* server, ProxyChallenge* challenge, bool* refused) {
  // Each line is handed on, not copied: the next one takes its place.
  ByteString line;
  // A 100 line has no header block of its own: the line after it is the next
  // status line.
  do {
    if (!reader.ReadLine(&line)) return 0;
    ParseStatusLine(static_cast<ByteString&&>(line), status);
  } while (*status == STATUS_CONTINUE);

  int32_t announced = kNoContentLength;
  for (;;) {
    if (!reader.ReadLine(&line)) return 0;
    if (line.Length() == 0) return 1;
    if (!FramingAllows(line, &announced)) {
      *refused = true;
      return 0;
    }
    if (!TakeChallenge(line, challenge)) return 0;
    if (!ParseHeaderLine(contentLength, server, static_cast<ByteString&&>(line))) return 0;
  }
}

}  // namespace

int ReadReplyHead(SocketConnection& connection, ExchangeStatus* status, int32_t* contentLength,
                  int32_t byteLimitMs, ProxyChallenge* challenge) {
  *contentLength = kNoContentLength;
  HeadReader reader(connection, byteLimitMs, HeadReader::Kind::kHead);
  ByteString server;
  bool refused = false;
  const int read = ReadHeadLines(reader, status, contentLength, &server, challenge, &refused);
  // A head that could be read in more than one way, or that never ends, is
  // no reply to judge.
  if (refused || reader.Refused()) *status = STATUS_FAILED;
  // The lines leave the socket whatever came of them; what follows them stays.
  if (!reader.Take() || !read) return 0;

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

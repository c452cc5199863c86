#include "pcs/wire/reply_parser.h"

#include <algorithm>
#include <cstring>

#include "pcs/wire/http_request.h"

namespace pcs {
namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A run of text inside a line, looked at where it is.
struct TextSpan {
  const char* begin;
  const char* end;

  uint32_t Length() const { return static_cast<uint32_t>(end - begin); }

  bool IsNoCase(const char* constant) const {
    const size_t length = std::strlen(constant);
    if (static_cast<size_t>(end - begin) != length) return false;
    for (size_t i = 0; i < length; ++i) {
      if (LowerAscii(begin[i]) != LowerAscii(constant[i])) return false;
    }
    return true;
  }
};

TextSpan SpanOf(const ByteString& text) { return {text.Text(), text.Text() + text.Length()}; }

// The text up to its first NUL, as a reader of NUL-terminated text sees it.
TextSpan CutAtNul(TextSpan text) {
  const auto* nul = static_cast<const char*>(std::memchr(text.begin, '\0', text.Length()));
  return {text.begin, nul != nullptr ? nul : text.end};
}

TextSpan TrimmedBlanks(TextSpan text) {
  while (text.begin < text.end && IsBlank(*text.begin)) ++text.begin;
  while (text.end > text.begin && IsBlank(text.end[-1])) --text.end;
  return text;
}

// The first `separator` in the text, or null.
const char* Find(TextSpan text, char separator) {
  return static_cast<const char*>(std::memchr(text.begin, separator, text.Length()));
}

// Reads an optional sign and decimal digits after leading white space, as
// atoi and sscanf("%d") do, into `value`, the end of the text standing for
// the end of a string. 0 when no digit follows. A value outside 32 bits is
// reported as `fits` false instead of being wrapped.
int ReadDecimal(TextSpan text, int64_t* value, bool* fits) {
  const char* at = text.begin;
  while (at < text.end && IsSpace(*at)) ++at;
  bool negative = false;
  if (at < text.end && (*at == '+' || *at == '-')) negative = *at++ == '-';
  if (at == text.end || *at < '0' || *at > '9') return 0;
  int64_t magnitude = 0;
  *fits = true;
  for (; at < text.end && *at >= '0' && *at <= '9'; ++at) {
    magnitude = magnitude * 10 + (*at - '0');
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
int32_t CodeValue(TextSpan text) {
  int64_t value = 0;
  bool fits = true;
  if (!ReadDecimal(text, &value, &fits)) return 0;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Byte-wise comparison with letters folded to lower case, the end of the
// text read as a NUL: below 0, 0 or above 0.
int CompareFolded(TextSpan text, const char* constant) {
  for (const char* a = text.begin;; ++a, ++constant) {
    const auto x = static_cast<unsigned char>(a < text.end ? LowerAscii(*a) : '\0');
    const auto y = static_cast<unsigned char>(LowerAscii(*constant));
    if (x != y || x == 0) return x - y;
  }
}

int JudgeStatusLine(TextSpan line, ExchangeStatus* status) {
  *status = STATUS_FAILED;
  const char* space = Find(line, ' ');
  if (space == nullptr) return 0;
  // HTTP/1.0 and HTTP/1.1 sort above the bare word; so does any other text that
  // does, as the servers in the field have always been judged.
  if (CompareFolded(CutAtNul({line.begin, space}), "HTTP") <= 0) return 0;
  const TextSpan rest{space + 1, line.end};
  const char* second = Find(rest, ' ');
  if (second == nullptr) return 0;
  const TextSpan code = TrimmedBlanks(CutAtNul({rest.begin, second}));
  const TextSpan reason = TrimmedBlanks(CutAtNul({second + 1, line.end}));
  const int32_t value = CodeValue(code);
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
      if (reason.IsNoCase("Bad_Plugin_Name")) {
        *status = STATUS_BAD_PLUGIN_NAME;
      } else if (reason.IsNoCase("Bad_Version")) {
        *status = STATUS_BAD_VERSION;
      }
      break;
    default:
      break;
  }
  return 1;
}

// A header line split at its first colon, name and value each up to a NUL in
// it and without the blanks around it.
struct HeaderField {
  TextSpan name;
  TextSpan value;
};

// 0 when the line has no colon.
int SplitHeader(TextSpan line, HeaderField* field) {
  const char* colon = Find(line, ':');
  if (colon == nullptr) return 0;
  field->name = TrimmedBlanks(CutAtNul({line.begin, colon}));
  field->value = TrimmedBlanks(CutAtNul({colon + 1, line.end}));
  return 1;
}

// A Content-Length value that reads as a 32-bit number sets the length; any
// other leaves it as it was.
void TakeLength(TextSpan value, int32_t* contentLength) {
  int64_t number = 0;
  bool fits = false;
  if (ReadDecimal(value, &number, &fits) && fits) *contentLength = static_cast<int32_t>(number);
}

// Refuses a header that would let the body be framed otherwise than by one
// plain length: any Transfer-Encoding, a Content-Length that is not plain
// decimal digits within 32 bits (blanks around them aside), and a
// Content-Length that says another length than one before it. 1 when the
// field may be taken; `announced` holds the length said so far.
int FramingAllows(const HeaderField& field, int32_t* announced) {
  if (field.name.IsNoCase("Transfer-Encoding")) return 0;
  if (!field.name.IsNoCase("Content-Length")) return 1;
  const TextSpan& value = field.value;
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

}  // namespace

ReplyHeadReader::ReplyHeadReader(SocketConnection& connection, int32_t byteLimitMs,
                                 ProxyChallenge* challenge, bool head)
    : connection_(connection),
      byteLimitMs_(byteLimitMs),
      challenge_(challenge),
      headLimit_(head ? kReplyHeadLimit : UINT32_MAX) {}

uint32_t ReplyHeadReader::Left() const {
  return headLimit_ - std::min(headLimit_, dropped_ + cursor_);
}

int ReplyHeadReader::TakeThrough(uint32_t end) {
  if (end <= off_) return 1;
  // The receive writes over the area the very bytes the peek showed there.
  const int taken = connection_.TakePeeked(window_ + off_, end - off_);
  off_ = end;
  return taken;
}

int ReplyHeadReader::Ensure() {
  // The byte that would go beyond the limit is never read.
  if (Left() == 0) {
    refused_ = true;
    return 0;
  }
  if (cursor_ < filled_) return 1;
  // A peek shows the socket's bytes from the first one on, and the socket
  // stays readable while any is there: the used ones must go before the wait
  // for more.
  if (!TakeThrough(cursor_)) return 0;
  // Of what is in the area only the line under way is still needed; moved to
  // the front, it leaves the peek at least a line's room.
  if (lineStart_ > 0) {
    std::memmove(window_, window_ + lineStart_, filled_ - lineStart_);
    dropped_ += lineStart_;
    off_ -= lineStart_;
    cursor_ -= lineStart_;
    filled_ -= lineStart_;
    lineStart_ = 0;
  }
  const int32_t peeked =
      connection_.PeekWithin(window_ + filled_, kHeadWindow - filled_, byteLimitMs_);
  if (peeked <= 0) return 0;
  filled_ += static_cast<uint32_t>(peeked);
  return 1;
}

int ReplyHeadReader::NextLine(const char** text, uint32_t* length) {
  lineStart_ = cursor_;
  for (;;) {
    if (!Ensure()) return 0;
    const uint32_t counted = cursor_ - lineStart_;
    // Never more than the line area still holds: the byte that fills it ends
    // the line as too long, whatever follows. Nor more than the head may have.
    const uint32_t seen = std::min({filled_ - cursor_, kHeadLineArea - counted, Left()});
    const char* next = window_ + cursor_;
    const auto* cr = static_cast<const char*>(std::memchr(next, '\r', seen));
    cursor_ += cr != nullptr ? static_cast<uint32_t>(cr - next) : seen;
    if (cr != nullptr) break;
    if (cursor_ - lineStart_ == kHeadLineArea) return 0;
  }
  const uint32_t counted = cursor_ - lineStart_;
  ++cursor_;  // the CR
  // The CR counts towards the area too; when it fills it, the line is too
  // long and the byte after the CR is not read.
  if (counted + 1 >= kHeadLineArea) return 0;
  if (!Ensure() || window_[cursor_++] != '\n') return 0;
  // Looked up only now: the wait for the LF may have moved the line.
  *text = window_ + lineStart_;
  *length = counted;
  return 1;
}

int ReplyHeadReader::NextHeadLine(const char** text, uint32_t* length) {
  if (!NextLine(text, length)) return 0;
  // In a head a NUL could hide the rest of a line from one reader and not
  // from another: the head is refused.
  if (std::memchr(*text, '\0', *length) != nullptr) {
    refused_ = true;
    return 0;
  }
  return 1;
}

int ReplyHeadReader::ReadLines(ExchangeStatus* status, int32_t* contentLength,
                               bool* serverIsVersion, bool* refused) {
  const char* text = nullptr;
  uint32_t length = 0;
  // A 100 line has no header block of its own: the line after it is the next
  // status line.
  do {
    if (!NextHeadLine(&text, &length)) return 0;
    JudgeStatusLine({text, text + length}, status);
  } while (*status == STATUS_CONTINUE);

  int32_t announced = kNoContentLength;
  for (;;) {
    if (!NextHeadLine(&text, &length)) return 0;
    if (length == 0) return 1;
    HeaderField field;
    if (!SplitHeader({text, text + length}, &field)) return 0;
    if (!FramingAllows(field, &announced)) {
      *refused = true;
      return 0;
    }
    if (field.name.IsNoCase("Content-Length")) {
      TakeLength(field.value, contentLength);
    } else if (field.name.IsNoCase("Server")) {
      // Judged at once, as the line will not stay: a later Server line
      // replaces the verdict as it would replace the value.
      *serverIsVersion = field.value.IsNoCase(PCS_VERSION);
    } else if (challenge_ != nullptr && field.name.IsNoCase("Proxy-Authenticate") &&
               !challenge_->Take(field.value.begin, field.value.Length())) {
      return 0;
    }
  }
}

int ReplyHeadReader::Read(ExchangeStatus* status, int32_t* contentLength) {
  *contentLength = kNoContentLength;
  bool serverIsVersion = false;  // a head without Server names no version
  bool refused = false;
  const int read = ReadLines(status, contentLength, &serverIsVersion, &refused);
  // A head that could be read in more than one way, or that never ends, is
  // no reply to judge.
  if (refused || refused_) *status = STATUS_FAILED;
  // The lines of a failed head leave the socket whatever came of them; what
  // follows them stays.
  if (!read) {
    TakeThrough(cursor_);
    return 0;
  }
  if (*status == STATUS_OK) {
    if (!serverIsVersion) *status = STATUS_BAD_VERSION;
    if (*contentLength == kNoContentLength) {
      *status = STATUS_FAILED;
      TakeThrough(cursor_);
      return 0;
    }
  }
  return 1;
}

int ReplyHeadReader::TakeWithBody(uint32_t count) {
  if (count > BodyInView()) return 0;
  return TakeThrough(cursor_ + count);
}

int ReadLine(SocketConnection& connection, ByteString* line, int32_t byteLimitMs) {
  ReplyHeadReader reader(connection, byteLimitMs, nullptr, false);
  const char* text = nullptr;
  uint32_t length = 0;
  int read = reader.NextLine(&text, &length);
  ByteString result;
  if (read) {
    // The text ends at the CR or at a NUL inside it.
    const TextSpan kept = CutAtNul({text, text + length});
    result = ByteString(kept.begin, kept.Length());
    // A copy lost to memory would read as the empty line that ends the head.
    if (result.Length() != kept.Length()) read = 0;
  }
  if (!reader.TakeThrough(reader.cursor_)) read = 0;
  *line = read ? static_cast<ByteString&&>(result) : ByteString();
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
  if (line.Text() == nullptr) {
    *status = STATUS_FAILED;
    return 0;
  }
  return JudgeStatusLine(SpanOf(line), status);
}

int ParseHeaderLine(int32_t* contentLength, ByteString* server, ByteString line) {
  HeaderField field;
  if (line.Text() == nullptr || !SplitHeader(SpanOf(line), &field)) return 0;
  if (field.name.IsNoCase("Content-Length")) {
    TakeLength(field.value, contentLength);
  } else if (field.name.IsNoCase("Server")) {
    ByteString copy(field.value.begin, field.value.Length());
    // Without memory for the value the head cannot be judged at all; an
    // empty value would judge the server foreign.
    if (copy.Length() != field.value.Length()) return 0;
    *server = static_cast<ByteString&&>(copy);
  }
  return 1;
}

int ReadReplyHead(SocketConnection& connection, ExchangeStatus* status, int32_t* contentLength,
                  int32_t byteLimitMs, ProxyChallenge* challenge) {
  ReplyHeadReader reader(connection, byteLimitMs, challenge);
  if (!reader.Read(status, contentLength)) return 0;
  return reader.TakeWithBody(0);
}

}  // namespace pcs

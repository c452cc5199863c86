// pcs/wire/reply_parser.h
//
// Reading and judging the head of a PCS reply: status lines (any number of
// 100 lines first), header lines up to the empty line, condensed into an
// ExchangeStatus and the announced body length. The bytes that have come are
// looked at before they are taken, and only the head's own are taken, so no
// byte of the body is taken off the socket by accident; a head that comes in
// one piece is read with one wait and two receives, and its lines are judged
// where they came, without a copy. The exchange keeps the reader: a body that
// came whole with the head leaves the socket in the head's last receive.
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

// Bytes a single look at the socket may show of a head: room for a line of
// the longest kind that began in an earlier look, and as much again.
inline constexpr uint32_t kHeadWindow = 2 * kHeadLineArea;

// Reads a reply head as ReadReplyHead does, out of an area of its own, and
// keeps in view the bytes that came after the head: the body's first bytes
// can then leave the socket in the same receive as the head's last ones, and
// a body that fits into what is left of the area is received there. One
// thread uses it; the area lives as long as the reader.
class ReplyHeadReader {
 public:
  explicit ReplyHeadReader(SocketConnection& connection, int32_t byteLimitMs = kHeadByteLimitMs,
                           ProxyChallenge* challenge = nullptr)
      : ReplyHeadReader(connection, byteLimitMs, challenge, true) {}
  ReplyHeadReader(const ReplyHeadReader&) = delete;
  ReplyHeadReader& operator=(const ReplyHeadReader&) = delete;

  // As ReadReplyHead. On 0 the head's bytes are taken as ReadReplyHead takes
  // them; on 1 the last of them may still be on the socket until
  // TakeWithBody.
  int Read(ExchangeStatus* status, int32_t* contentLength);

  // After a Read that gave 1: the bytes after the head that are in view
  // (still on the socket), and how many bytes the area holds from the
  // body's first one on.
  uint32_t BodyInView() const { return filled_ - cursor_; }
  uint32_t BodyRoom() const { return kHeadWindow - cursor_; }
  // Where the body's first byte is, or would go, in the area.
  uint8_t* BodyStart() { return reinterpret_cast<uint8_t*>(window_ + cursor_); }

  // Takes off the socket, in one receive, the head's bytes that are still on
  // it and the first `count` bytes of the body (at most BodyInView), which
  // are then at BodyStart. 1, or 0 when the receive failed or `count` is more
  // than is in view. The reader takes nothing after it.
  int TakeWithBody(uint32_t count);

 private:
  friend int ReadLine(SocketConnection& connection, ByteString* line, int32_t byteLimitMs);

  // A reader of a head refuses more than kReplyHeadLimit bytes of lines in
  // all; a reader of single lines has no such limit.
  ReplyHeadReader(SocketConnection& connection, int32_t byteLimitMs, ProxyChallenge* challenge,
                  bool head);

  // The next line's text, up to its CR, in place in the area, valid until
  // the next line is read; its CR and the LF after it are used too. 0 as
  // ReadLine.
  int NextLine(const char** text, uint32_t* length);
  // As NextLine, refusing a line with a NUL in it.
  int NextHeadLine(const char** text, uint32_t* length);
  // The status lines and the header lines up to the empty line. 1 when all
  // were read, every header line had its colon and the framing was plain; on
  // a refused framing `refused` is set.
  int ReadLines(ExchangeStatus* status, int32_t* contentLength, bool* serverIsVersion,
                bool* refused);
  // Makes sure that a byte is there to use, waiting for it within the limit
  // when it has yet to come. 0 on a time-out, a closed connection, a receive
  // error, or a head that may have no more bytes.
  int Ensure();
  // Takes off the socket the bytes in view before `end`. 1, or 0 when the
  // receive failed.
  int TakeThrough(uint32_t end);
  // Bytes the head may still use.
  uint32_t Left() const;

  SocketConnection& connection_;
  const int32_t byteLimitMs_;
  ProxyChallenge* const challenge_;
  const uint32_t headLimit_;
  bool refused_ = false;  // for what the head held, not for what the connection did
  uint32_t dropped_ = 0;  // bytes the lines used before the area's first one
  uint32_t lineStart_ = 0;
  uint32_t off_ = 0;     // the area's bytes before this one are off the socket
  uint32_t cursor_ = 0;  // the next byte to use; those from off_ to here are used
  uint32_t filled_ = 0;  // the area's bytes before this one have come
  char window_[kHeadWindow];
};

}  // namespace pcs

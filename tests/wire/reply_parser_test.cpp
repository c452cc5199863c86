#include "pcs/wire/reply_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "pcs/common/allocation.h"
#include "tests/support/scripted_server.h"

namespace pcs {
namespace {

using testing::ReplyScript;
using testing::ScriptedServer;

std::string Text(const ByteString& s) { return std::string(s.Text(), s.Length()); }

TEST(StatusLine, Judgement) {
  const struct {
    const char* line;
    int wellFormed;
    ExchangeStatus status;
  } cases[] = {
      {"HTTP/1.0 200 OK", 1, STATUS_OK},
      {"HTTP/1.1 200 OK", 1, STATUS_OK},
      {"http/1.1 200 OK", 1, STATUS_OK},
      {"HTTP/1.0 200 Any reason at all", 1, STATUS_OK},
      {"HTTP/1.0 100 Continue", 1, STATUS_CONTINUE},
      {"HTTP/1.0 407 Proxy Authentication Required", 1, STATUS_PROXY_AUTH},
      {"HTTP/1.0 500 Bad_Plugin_Name", 1, STATUS_BAD_PLUGIN_NAME},
      {"HTTP/1.0 500 bad_plugin_name", 1, STATUS_BAD_PLUGIN_NAME},
      {"HTTP/1.0 500 Bad_Version", 1, STATUS_BAD_VERSION},
      {"HTTP/1.0 500 bad_version", 1, STATUS_BAD_VERSION},
      {"HTTP/1.0 500 Bad_Version \t", 1, STATUS_BAD_VERSION},  // the reason is trimmed
      {"HTTP/1.0 500 Bad_Version now", 1, STATUS_FAILED},      // compared whole
      {"HTTP/1.0 500 Internal Server Error", 1, STATUS_FAILED},
      {"HTTP/1.0 404 Not Found", 1, STATUS_FAILED},
      {"HTTP/1.0 201 Created", 1, STATUS_FAILED},
      {"HTTP/1.0 200abc OK", 1, STATUS_OK},  // the leading digits count
      {"HTTP/1.0 +200 OK", 1, STATUS_OK},
      {"HTTP/1.0 -200 OK", 1, STATUS_FAILED},
      {"HTTP/1.0 99999999999 OK", 1, STATUS_FAILED},
      {"HTTP/1.0 200", 0, STATUS_FAILED},      // no reason phrase
      {"HTTP/1.0  200 OK", 0, STATUS_FAILED},  // empty code
      {"HTTP/1.0 abc OK", 0, STATUS_FAILED},   // no digits
      {"HTTP/1.0 000 OK", 0, STATUS_FAILED},   // code 0
      {"HTTP 200 OK", 0, STATUS_FAILED},       // the bare word does not sort above HTTP
      {" 200 OK", 0, STATUS_FAILED},           // empty version
      {"HTTO/1.0 200 OK", 0, STATUS_FAILED},   // sorts below
      {"HTTP/1.0", 0, STATUS_FAILED},          // no space at all
      {"", 0, STATUS_FAILED},
  };
  for (const auto& c : cases) {
    ExchangeStatus status = STATUS_CONTINUE;
    EXPECT_EQ(ParseStatusLine(ByteString(c.line), &status), c.wellFormed) << c.line;
    EXPECT_EQ(status, c.status) << c.line;
  }
}

TEST(HeaderLine, ContentLengthAndServer) {
  const struct {
    const char* line;
    int result;
    int32_t contentLength;  // starting from 77
    const char* server;     // starting from "before"
  } cases[] = {
      {"Content-Length: 5", 1, 5, "before"},
      {"content-length:5", 1, 5, "before"},
      {"  Content-Length \t:\t 12 ", 1, 12, "before"},
      {"Content-Length: -2", 1, -2, "before"},
      {"Content-Length: +7", 1, 7, "before"},
      {"Content-Length: 12abc", 1, 12, "before"},
      {"Content-Length: abc", 1, 77, "before"},  // no number: the old value stays
      {"Content-Length:", 1, 77, "before"},
      {"Content-Length: 2147483647", 1, 2147483647, "before"},
      {"Content-Length: 2147483648", 1, 77, "before"},  // does not fit: not taken
      {"Content-Length: -2147483648", 1, INT32_MIN, "before"},
      {"Content-Length: 99999999999", 1, 77, "before"},
      {"Content-Lengths: 5", 1, 77, "before"},
      {"Server: PCS/1.00", 1, 77, "PCS/1.00"},
      {"SERVER:  pcs/1.00\t", 1, 77, "pcs/1.00"},
      {"Server: a:b", 1, 77, "a:b"},  // only the first colon splits
      {"Server:", 1, 77, ""},
      {"X-Other: 1", 1, 77, "before"},
      {": nothing", 1, 77, "before"},
      {"Server PCS/1.00", 0, 77, "before"},  // no colon
      {"", 0, 77, "before"},
  };
  for (const auto& c : cases) {
    int32_t contentLength = 77;
    ByteString server("before");
    EXPECT_EQ(ParseHeaderLine(&contentLength, &server, ByteString(c.line)), c.result) << c.line;
    EXPECT_EQ(contentLength, c.contentLength) << c.line;
    EXPECT_EQ(Text(server), c.server) << c.line;
  }
}

TEST(SplitAt, FirstOccurrenceAndTheSourceAsItsOwnTail) {
  ByteString before("x");
  ByteString after("y");
  EXPECT_EQ(SplitAt(ByteString("no-colon"), &before, &after, ':'), 0);
  EXPECT_EQ(Text(before), "x");
  EXPECT_EQ(Text(after), "y");

  ByteString line("a:b:c");
  ASSERT_EQ(SplitAt(line, &before, &line, ':'), 1);
  EXPECT_EQ(Text(before), "a");
  EXPECT_EQ(Text(line), "b:c");
  ASSERT_EQ(SplitAt(ByteString(":"), &before, &after, ':'), 1);
  EXPECT_EQ(Text(before), "");
  EXPECT_EQ(Text(after), "");
}

// Reads lines from a scripted peer that sends `bytes`.
class LineTest : public ::testing::Test {
 protected:
  void Serve(ReplyScript script) {
    server_ = std::make_unique<ScriptedServer>(std::move(script));
    ASSERT_EQ(ConnectWithTimeout(connection_, "127.0.0.1", server_->Port(), 5000, 50, nullptr), 1);
    ASSERT_EQ(connection_.SendAll("\r\n\r\n", 4), 1);  // the server replies to any request
  }
  std::unique_ptr<ScriptedServer> server_;
  SocketConnection connection_;
};

TEST_F(LineTest, LinesUpTo2046BytesAndTheirEnds) {
  const std::string longest(2046, 'a');
  Serve({.reply = "one\r\n\r\n" + longest + "\r\n" + "lone\nLF\r\n" +
                  std::string("nul\0cut\r\n", 9) + std::string(2047, 'b') + "\r\n",
         .pieceSize = 700});
  const char* expected[] = {"one", "", longest.c_str(), "lone\nLF", "nul"};
  ByteString line;
  for (const char* text : expected) {
    ASSERT_EQ(ReadLine(connection_, &line, 2000), 1) << text;
    EXPECT_EQ(Text(line), text);
  }
  EXPECT_EQ(ReadLine(connection_, &line, 2000), 0);  // 2047 bytes
  EXPECT_EQ(line.Length(), 0u);
}

// A line takes its text, its CR and the byte after the CR off the socket and
// nothing more, on success and on failure, however the bytes are cut into
// pieces on the way.
TEST_F(LineTest, ALineTakesOnlyItsOwnBytesWhateverThePieces) {
  const struct {
    const char* name;
    std::string bytes;
    int result;
    std::string text;
    std::string leftover;
  } cases[] = {
      {"a line", "ab\r\nrest", 1, "ab", "rest"},
      {"an empty line", "\r\n\r\n", 1, "", "\r\n"},
      {"a CR without LF", "ab\rXrest", 0, "", "rest"},
      {"2046 bytes", std::string(2046, 'a') + "\r\nrest", 1, std::string(2046, 'a'), "rest"},
      {"2047 bytes", std::string(2047, 'a') + "\r\nrest", 0, "", "\nrest"},
      {"2048 bytes without a CR", std::string(2048, 'a') + "\r\nrest", 0, "", "\r\nrest"},
      {"cut off before the LF", "ab\r", 0, "", ""},
  };
  for (const auto& c : cases) {
    for (size_t pieceSize : {size_t{1}, size_t{2}, size_t{3}, size_t{700}, size_t{0}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(pieceSize));
      Serve({.reply = c.bytes, .pieceSize = pieceSize});
      ByteString line("old");
      EXPECT_EQ(ReadLine(connection_, &line, 2000), c.result);
      EXPECT_EQ(Text(line), c.text);
      std::string leftover;
      char buffer[4096];
      while (int32_t n = connection_.ReceiveWithin(buffer, sizeof buffer, 2000)) {
        leftover.append(buffer, static_cast<size_t>(n));
      }
      EXPECT_EQ(leftover, c.leftover);
    }
  }
}

// The whole head is read out of as few looks at the socket as the pieces
// allow, yet it takes off the socket what a reader of one byte per receive
// would take: the head's lines and nothing after them, and on a failure what
// the failing line had taken.
TEST_F(LineTest, TheHeadTakesOnlyItsOwnBytesWhateverThePieces) {
  const std::string ok = "HTTP/1.0 200 OK\r\nServer: PCS/1.00\r\n";
  std::string pads;  // more than any single look shows
  for (int i = 0; i < 3; ++i) pads += "X-Pad: " + std::string(2000, 'p') + "\r\n";
  const struct {
    const char* name;
    std::string bytes;
    int result;
    ExchangeStatus status;
    int32_t contentLength;
    std::string leftover;
  } cases[] = {
      {"a head and its body", ok + "Content-Length: 5\r\n\r\nhelloEXTRA", 1, STATUS_OK, 5,
       "helloEXTRA"},
      {"100 lines first",
       "HTTP/1.1 100 Continue\r\nHTTP/1.1 100 Continue\r\n" + ok + "Content-Length: 5\r\n\r\nhello",
       1, STATUS_OK, 5, "hello"},
      {"a long head", ok + pads + "Content-Length: 5\r\n\r\nhello", 1, STATUS_OK, 5, "hello"},
      {"a 500 without a length", "HTTP/1.0 500 Bad_Plugin_Name\r\n\r\nhello", 1,
       STATUS_BAD_PLUGIN_NAME, kNoContentLength, "hello"},
      {"a 200 without a length", ok + pads + "\r\nhello", 0, STATUS_FAILED, kNoContentLength,
       "hello"},
      {"a header line without a colon", ok + "Content-Length 5\r\n\r\nhello", 0, STATUS_OK,
       kNoContentLength, "\r\nhello"},
      {"a CR without LF", ok + pads + "Content-Length: 5\rX\n\r\nhello", 0, STATUS_OK,
       kNoContentLength, "\n\r\nhello"},
      {"a line of 2047 bytes after a long head",
       ok + pads + "X-Pad: " + std::string(2040, 'p') + "\r\nhello", 0, STATUS_OK, kNoContentLength,
       "\nhello"},
      {"closed within a line", ok + pads + "Content-Len", 0, STATUS_OK, kNoContentLength, ""},
  };
  for (const auto& c : cases) {
    for (size_t pieceSize : {size_t{0}, size_t{1}, size_t{3}, size_t{700}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(pieceSize));
      Serve({.reply = c.bytes, .pieceSize = pieceSize});
      ExchangeStatus status = STATUS_FAILED;
      int32_t contentLength = 77;
      EXPECT_EQ(ReadReplyHead(connection_, &status, &contentLength, 2000), c.result);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(contentLength, c.contentLength);
      std::string leftover;
      char buffer[4096];
      while (int32_t n = connection_.ReceiveWithin(buffer, sizeof buffer, 2000)) {
        leftover.append(buffer, static_cast<size_t>(n));
      }
      EXPECT_EQ(leftover, c.leftover);
    }
  }
}

TEST_F(LineTest, ACarriageReturnMustBeFollowedByLineFeed) {
  Serve({.reply = std::string("ab\rc\r\n")});
  ByteString line("old");
  EXPECT_EQ(ReadLine(connection_, &line, 2000), 0);
  EXPECT_EQ(line.Length(), 0u);
}

TEST_F(LineTest, EachByteMustComeWithinTheLimit) {
  // The second byte comes late; the whole line would come well within 60 s.
  Serve({.reply = "ab\r\n", .pauses = {{1, 1500}}});
  ByteString line;
  EXPECT_EQ(ReadLine(connection_, &line, 200), 0);
}

TEST_F(LineTest, SlowBytesWithinTheLimitAreFine) {
  Serve({.reply = "ab\r\n", .pauses = {{1, 100}, {2, 100}, {3, 100}}});
  ByteString line;
  EXPECT_EQ(ReadLine(connection_, &line, 2000), 1);
  EXPECT_EQ(Text(line), "ab");
}

TEST_F(LineTest, AClosedConnectionEndsTheLine) {
  Serve({.reply = "HTTP/1.0 200 OK"});
  ByteString line;
  EXPECT_EQ(ReadLine(connection_, &line, 2000), 0);
}

// Whichever allocation fails while a head is read, the verdict is the right
// one or a failure: a lost copy of a constant, a name or a value never lets a
// head pass as another (no Server read as the protocol version, an earlier
// header standing for a later one that was lost).
TEST_F(LineTest, NoFailedAllocationChangesTheVerdictOfAHead) {
  const std::string pcs = "Server: PCS/1.00\r\n";
  const struct {
    const char* name;
    std::string head;
    int result;
    ExchangeStatus status;
    int32_t contentLength;
  } cases[] = {
      {"a PCS reply", "HTTP/1.0 200 OK\r\n" + pcs + "Content-Length: 5\r\n\r\n", 1, STATUS_OK, 5},
      {"no Server", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n", 1, STATUS_BAD_VERSION, 5},
      {"a later foreign Server",
       "HTTP/1.0 200 OK\r\n" + pcs + "Content-Length: 5\r\nServer: Other/2\r\n\r\n", 1,
       STATUS_BAD_VERSION, 5},
      {"a later, other length",
       "HTTP/1.0 200 OK\r\n" + pcs + "Content-Length: 5\r\nContent-Length: 9\r\n\r\n", 0,
       STATUS_FAILED, 5},
      {"the same length again",
       "HTTP/1.0 200 OK\r\n" + pcs + "Content-Length: 5\r\nContent-Length: 05\r\n\r\n", 1,
       STATUS_OK, 5},
      {"an empty name", "HTTP/1.0 200 OK\r\n" + pcs + ": 5\r\n\r\n", 0, STATUS_FAILED, -1},
      {"Bad_Plugin_Name", "HTTP/1.0 500 Bad_Plugin_Name\r\nContent-Length: 0\r\n\r\n", 1,
       STATUS_BAD_PLUGIN_NAME, 0},
      {"an empty 500 reason", "HTTP/1.0 500 \r\n\r\n", 1, STATUS_FAILED, -1},
      {"after a 100 line",
       "HTTP/1.0 100 Continue\r\nHTTP/1.0 200 OK\r\n" + pcs + "Content-Length: 2\r\n\r\n", 1,
       STATUS_OK, 2},
  };
  for (const auto& c : cases) {
    for (long skip = 0;; ++skip) {
      SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(skip) + " fails");
      Serve({.reply = c.head});
      ExchangeStatus status = STATUS_FAILED;
      int32_t contentLength = 0;
      FailAllocationAfter(skip);
      const int result = ReadReplyHead(connection_, &status, &contentLength, 2000);
      const bool untouched = AllocationFailurePending();
      FailAllocationAfter(-1);
      const bool right =
          result == c.result && status == c.status && contentLength == c.contentLength;
      if (untouched) {
        EXPECT_TRUE(right) << result << " " << status << " " << contentLength;
        break;
      }
      // Anything but the right verdict must read as a failure: the head
      // refused, or judged a failure that it is or that says less.
      const bool failed =
          result == 0 || status == STATUS_FAILED || (status == c.status && status != STATUS_OK);
      EXPECT_TRUE(right || failed) << result << " " << status << " " << contentLength;
      if (result == 1 && status == STATUS_OK) {
        EXPECT_EQ(contentLength, c.contentLength);
      }
      ASSERT_LT(skip, 200);
    }
  }
}

}  // namespace
}  // namespace pcs

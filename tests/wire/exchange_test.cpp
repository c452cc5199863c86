#include "pcs/wire/exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pcs/common/allocation.h"
#include "pcs/platform/thread.h"
#include "pcs/threads/semaphore.h"
#include "pcs/wire/exchange_stage.h"
#include "tests/support/file_contents.h"
#include "tests/support/resource_census.h"
#include "tests/support/sanitizer_limits.h"
#include "tests/support/scripted_server.h"

namespace pcs {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Head200;
using ::testing::IsEmpty;
using testing::ReplyScript;
using testing::ScriptedServer;

// The request for the service Echo with the data hello, addressed to
// 192.0.2.10 port 80, as a PCS client must put it on the wire, written out
// by hand. The connection itself goes to the scripted server on loopback, as
// it would to a proxy.
const std::string kEchoRequest = std::string(
    "POST http://192.0.2.10:80/ HTTP/1.0\r\n"
    "User-Agent: PCS/1.00\r\n"
    "Content-Type: application/tagged-data\r\n"
    "Content-Length: 82\r\n"
    "\r\n"
    "\x11\x00\x00\x00PCS_IsBehindProxy\x02\x00\x00\x00NO"
    "\x0F\x00\x00\x00PCS_ServiceName\x04\x00\x00\x00"
    "Echo"
    "\x0F\x00\x00\x00PCS_ServiceData\x05\x00\x00\x00hello",
    37 + 22 + 39 + 20 + 2 + 82);

// The same behind a proxy with the user Aladdin and the password open sesame.
const std::string kEchoRequestThroughProxy = std::string(
    "POST http://192.0.2.10:80/ HTTP/1.0\r\n"
    "User-Agent: PCS/1.00\r\n"
    "Content-Type: application/tagged-data\r\n"
    "Content-Length: 83\r\n"
    "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
    "\r\n"
    "\x11\x00\x00\x00PCS_IsBehindProxy\x03\x00\x00\x00YES"
    "\x0F\x00\x00\x00PCS_ServiceName\x04\x00\x00\x00"
    "Echo"
    "\x0F\x00\x00\x00PCS_ServiceData\x05\x00\x00\x00hello",
    37 + 22 + 39 + 20 + 57 + 2 + 83);

char* HeapCopy(const std::string& bytes) {
  char* copy = new char[bytes.size() + 1];
  std::memcpy(copy, bytes.c_str(), bytes.size() + 1);
  return copy;
}

// What one exchange did, as seen from the callback, the server and the connection.
struct Outcome {
  int result = -1;
  ExchangeStatus status = STATUS_FAILED;
  std::vector<PCS_CALLBACKSTRUCT> records;
  std::string replyBody;                  // copied during the reply record
  std::vector<std::string> spoolAtReply;  // spool files open during the reply record
  std::string mappedAtReply;              // the file mapped where the body lay then
  std::string request;                    // as the server got it
  std::string leftover;                   // bytes the exchange left unread
  std::function<void()> onFirstProgress;
  std::string folder;
  long failAllocation = -1;         // the exchange's allocation to fail, if any
  bool allocationUntouched = true;  // the exchange never came to it

  static void Callback(PCS_CALLBACKSTRUCT* record) {
    auto* self = static_cast<Outcome*>(record->pUserData);
    self->records.push_back(*record);
    if (record->nReason == PCS_REASON_PROGRESS && self->records.size() == 1 &&
        self->onFirstProgress) {
      self->onFirstProgress();
    }
    if (record->nReason != PCS_REASON_REPLY) return;
    if (record->reply.pData != nullptr) {
      self->replyBody.assign(reinterpret_cast<const char*>(record->reply.pData),
                             record->reply.nDataLen);
    }
    self->spoolAtReply = testing::OpenSpoolFiles(self->folder);
    if (record->reply.pData != nullptr) {
      self->mappedAtReply = testing::MappedFileName(record->reply.pData);
    }
  }

  size_t ProgressCount() const {
    size_t n = 0;
    for (const auto& r : records) n += r.nReason == PCS_REASON_PROGRESS;
    return n;
  }
};

std::string SpoolBaseName() { return "tmp" + std::to_string(platform::CurrentThreadId()); }

// Records must be: progress records with growing counts, then at most one
// reply record, all for this request.
void CheckRecordOrder(const Outcome& outcome, uint32_t total) {
  uint32_t done = 0;
  const uint8_t* area = nullptr;
  for (size_t i = 0; i < outcome.records.size(); ++i) {
    const PCS_CALLBACKSTRUCT& r = outcome.records[i];
    EXPECT_EQ(r.pUserData, &outcome);
    if (r.nReason == PCS_REASON_PROGRESS) {
      EXPECT_EQ(r.progress.nResult, 0);
      EXPECT_EQ(r.progress.nPhase, 1);
      EXPECT_EQ(r.progress.nTotal, total);
      EXPECT_GT(r.progress.nDone, done);
      EXPECT_LE(r.progress.nDone, total);
      if (area != nullptr) {
        EXPECT_EQ(r.progress.pData, area);
      }
      area = r.progress.pData;
      done = r.progress.nDone;
    } else {
      ASSERT_EQ(r.nReason, PCS_REASON_REPLY);
      EXPECT_EQ(i, outcome.records.size() - 1) << "the reply must be the last record";
      EXPECT_EQ(r.reply.nResult, 0);
      EXPECT_EQ(r.reply.nDataLen, total);
      EXPECT_EQ(done, total);
      if (total > 0) {
        EXPECT_EQ(r.reply.pData, area);
      }
    }
  }
}

// How the exchange is told about a proxy.
struct Proxy {
  int32_t behind = 0;
  const char* user = "";
  const char* password = "";
};

class ExchangeTest : public ::testing::Test {
 protected:
  ExchangeTest() : folder_(scratch_.Path()) {}

  void SetUp() override { ASSERT_FALSE(scratch_.Path().empty()); }

  static std::unique_ptr<CPCSRequest> EchoRequest(Outcome* outcome) {
    auto request = std::make_unique<CPCSRequest>();
    request->pszHost = HeapCopy("192.0.2.10");
    request->nPort = 80;
    request->pszServiceName = HeapCopy("Echo");
    request->pData = reinterpret_cast<uint8_t*>(HeapCopy("hello"));
    request->nDataLen = 5;
    request->pfnCallback = &Outcome::Callback;
    request->pUserData = outcome;
    return request;
  }

  // Serves the script to one exchange and checks that nothing of the
  // exchange is left afterwards: no spool file, no descriptor.
  void Run(const ReplyScript& script, Outcome* outcome, const CPCSRequest* request = nullptr,
           Proxy proxy = {}, int32_t byteLimitMs = 2000, int32_t leftoverLimitMs = 3000) {
    outcome->folder = scratch_.Path();
    const std::vector<std::string> spoolBefore = testing::SpoolFilesIn(scratch_.Path());
    std::unique_ptr<CPCSRequest> echo = EchoRequest(outcome);
    if (request == nullptr) request = echo.get();
    ScriptedServer server(script);
    ASSERT_NE(server.Port(), 0);
    const int descriptors = testing::OpenDescriptorCount();
    {
      SocketConnection connection;
      ASSERT_EQ(ConnectWithTimeout(connection, "127.0.0.1", server.Port(), 5000, 50, nullptr), 1);
      const ByteString user(proxy.user);
      const ByteString password(proxy.password);
      FailAllocationAfter(outcome->failAllocation);
      outcome->result = Exchange(connection, proxy.behind, user, password, *request,
                                 &outcome->status, byteLimitMs);
      outcome->allocationUntouched = AllocationFailurePending() || outcome->failAllocation < 0;
      FailAllocationAfter(-1);
      char buffer[4096];
      while (int32_t n = connection.ReceiveWithin(buffer, sizeof buffer, leftoverLimitMs)) {
        outcome->leftover.append(buffer, static_cast<size_t>(n));
      }
    }
    ASSERT_TRUE(server.WaitForSessions(1));
    outcome->request = server.Requests().at(0);
    EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
    EXPECT_EQ(testing::SpoolFilesIn(scratch_.Path()), spoolBefore);
  }

  testing::ScratchFolder scratch_;
  testing::TempFolderOverride folder_;
};

// One reply and what the exchange must make of it.
struct ReplyCase {
  const char* name;
  ReplyScript script;
  int result;
  ExchangeStatus status;
  std::string body;      // delivered in the reply record when result is 1
  std::string leftover;  // bytes after what the exchange may read
};

// A head for a body of 5 bytes, padded to exactly `size` bytes with header lines.
std::string HeadOfSize(size_t size) {
  std::string head = "HTTP/1.0 200 OK\r\nServer: PCS/1.00\r\nContent-Length: 5\r\n";
  const std::string pad = "X-Pad: ";
  while (head.size() + 2 < size) {
    const size_t left = size - head.size() - 2;
    // Each pad line takes at least its name and its line end; the last one
    // takes all that is left.
    const size_t line = left > 2000 + pad.size() + 2 ? 2000 : left;
    head += pad + std::string(line - pad.size() - 2, 'p') + "\r\n";
  }
  return head + "\r\n";
}

std::vector<ReplyCase> ReplyCases() {
  const std::string ok = "HTTP/1.0 200 OK\r\nServer: PCS/1.00\r\n";
  const std::string pad2046 = "X-Pad: " + std::string(2046 - 7, 'p');
  const std::string pad2047 = pad2046 + "p";
  std::string continues;
  while (continues.size() <= kReplyHeadLimit) continues += "HTTP/1.1 100 Continue\r\n";
  return {
      {"200 with the right Server", {.reply = Head200(5) + "hello"}, 1, STATUS_OK, "hello", ""},
      {"bytes after the body stay unread",
       {.reply = Head200(5) + "helloEXTRA"},
       1,
       STATUS_OK,
       "hello",
       "EXTRA"},
      {"one byte per piece",
       {.reply = Head200(5) + "hello", .pieceSize = 1},
       1,
       STATUS_OK,
       "hello",
       ""},
      {"small letters in the version",
       {.reply = "http/1.1 200 OK\r\nServer: PCS/1.00\r\nContent-Length: 5\r\n\r\nhello"},
       1,
       STATUS_OK,
       "hello",
       ""},
      {"100 lines before the 200",
       {.reply = "HTTP/1.1 100 Continue\r\nHTTP/1.1 100 Continue\r\n" + Head200(5) + "hello"},
       1,
       STATUS_OK,
       "hello",
       ""},
      {"100 then an empty line: the empty line is a bad status line",
       {.reply = "HTTP/1.1 100 Continue\r\n\r\nContent-Length: 5\r\n\r\nhelloEXTRA"},
       0,
       STATUS_FAILED,
       "",
       "EXTRA"},
      {"no reason phrase",
       {.reply = "HTTP/1.0 200\r\nServer: PCS/1.00\r\nContent-Length: 5\r\n"
                 "\r\nhelloEXTRA"},
       0,
       STATUS_FAILED,
       "",
       "EXTRA"},
      {"two spaces before the code",
       {.reply = "HTTP/1.0  200 OK\r\nServer: PCS/1.00\r\nContent-Length: 5\r\n\r\nhelloEXTRA"},
       0,
       STATUS_FAILED,
       "",
       "EXTRA"},
      {"Server in small letters",
       {.reply = "HTTP/1.0 200 OK\r\nServer: pcs/1.00\r\nContent-Length: 5\r\n\r\nhello"},
       1,
       STATUS_OK,
       "hello",
       ""},
      {"no Server header: read and dropped",
       {.reply = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA"},
       0,
       STATUS_BAD_VERSION,
       "",
       "EXTRA"},
      {"Server with further words",
       {.reply = "HTTP/1.0 200 OK\r\nServer: PCS/1.00 (Linux)\r\nContent-Length: 5\r\n\r\nhello"},
       0,
       STATUS_BAD_VERSION,
       "",
       ""},
      // A NUL would pass the line for what it is not.
      {"NUL inside a header line: refused",
       {.reply = std::string("HTTP/1.0 200 OK\r\nServer: PCS/1.00\0junk\r\n", 40) +
                 "Content-Length: 5\r\n\r\nhello"},
       0,
       STATUS_FAILED,
       "",
       "Content-Length: 5\r\n\r\nhello"},
      {"a header line that starts with NUL: refused, not the end of the head",
       {.reply = ok + "Content-Length: 5\r\n" + std::string("\0\0junk\r\n", 8) + "helloEXTRA"},
       0,
       STATUS_FAILED,
       "",
       "helloEXTRA"},
      {"NUL in the status line of a 407: refused",
       {.reply =
            std::string("HTTP/1.0 407 Proxy\0Auth\r\n", 25) + "Content-Length: 5\r\n\r\nhello"},
       0,
       STATUS_FAILED,
       "",
       "Content-Length: 5\r\n\r\nhello"},
      {"200 without Content-Length: nothing more is read",
       {.reply = ok + "\r\nhello"},
       0,
       STATUS_FAILED,
       "",
       "hello"},
      {"200 without Content-Length from another Server",
       {.reply = "HTTP/1.0 200 OK\r\nServer: Other\r\n\r\nhello"},
       0,
       STATUS_FAILED,
       "",
       "hello"},
      {"Content-Length -1: refused",
       {.reply = ok + "Content-Length: -1\r\n\r\nhello"},
       0,
       STATUS_FAILED,
       "",
       "\r\nhello"},
      // -2 would read as 4294967294: no file of gigabytes may come of it.
      {"Content-Length -2: refused",
       {.reply = ok + "Content-Length: -2\r\n\r\nhello"},
       0,
       STATUS_FAILED,
       "",
       "\r\nhello"},
      {"a length beyond 32 bits: refused",
       {.reply = ok + "Content-Length: 99999999999\r\n\r\nhello"},
       0,
       STATUS_FAILED,
       "",
       "\r\nhello"},
      // Which of two framings a proxy on the way took cannot be known.
      {"two different Content-Lengths: refused",
       {.reply = ok + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nhelloEXTRA"},
       0,
       STATUS_FAILED,
       "",
       "\r\nhelloEXTRA"},
      {"the same Content-Length twice",
       {.reply = ok + "Content-Length: 5\r\ncontent-length:005 \r\n\r\nhelloEXTRA"},
       1,
       STATUS_OK,
       "hello",
       "EXTRA"},
      {"a Content-Length with a sign: refused",
       {.reply = ok + "Content-Length: +5\r\n\r\nhello"},
       0,
       STATUS_FAILED,
       "",
       "\r\nhello"},
      {"a Content-Length with more after its digits: refused",
       {.reply = ok + "Content-Length: 5 5\r\n\r\nhello"},
       0,
       STATUS_FAILED,
       "",
       "\r\nhello"},
      {"an empty Content-Length: refused",
       {.reply = ok + "Content-Length:\r\n\r\nhello"},
       0,
       STATUS_FAILED,
       "",
       "\r\nhello"},
      {"any Transfer-Encoding: refused",
       {.reply = ok + "Content-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nhell\r\n"},
       0,
       STATUS_FAILED,
       "",
       "\r\n4\r\nhell\r\n"},
      {"a 407 with a Transfer-Encoding: refused",
       {.reply = "HTTP/1.0 407 Proxy Authentication Required\r\nTransfer-Encoding: x\r\n\r\n"},
       0,
       STATUS_FAILED,
       "",
       "\r\n"},
      {"a head of 64 KiB",
       {.reply = HeadOfSize(kReplyHeadLimit) + "hello"},
       1,
       STATUS_OK,
       "hello",
       ""},
      {"a head of 64 KiB and one byte: refused",
       {.reply = HeadOfSize(kReplyHeadLimit + 1) + "hello"},
       0,
       STATUS_FAILED,
       "",
       "\nhello"},
      {"100 heads beyond 64 KiB in all: refused",
       {.reply = continues + Head200(5) + "hello"},
       0,
       STATUS_FAILED,
       "",
       (continues + Head200(5) + "hello").substr(kReplyHeadLimit)},
      {"Content-Length 0", {.reply = Head200(0) + "EXTRA"}, 1, STATUS_OK, "", "EXTRA"},
      {"407 with a body: the body is never read",
       {.reply = "HTTP/1.0 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\n"
                 "helloEXTRA"},
       0,
       STATUS_PROXY_AUTH,
       "",
       "helloEXTRA"},
      {"500 Bad_Plugin_Name",
       {.reply = "HTTP/1.0 500 Bad_Plugin_Name\r\nContent-Length: 5\r\n\r\nhelloEXTRA"},
       0,
       STATUS_BAD_PLUGIN_NAME,
       "",
       "EXTRA"},
      {"500 bad_version",
       {.reply = "HTTP/1.0 500 bad_version\r\nContent-Length: 0\r\n\r\nEXTRA"},
       0,
       STATUS_BAD_VERSION,
       "",
       "EXTRA"},
      {"500 without Content-Length: nothing more is read",
       {.reply = "HTTP/1.0 500 Bad_Plugin_Name\r\n\r\nhello"},
       0,
       STATUS_BAD_PLUGIN_NAME,
       "",
       "hello"},
      {"500 with another reason",
       {.reply = "HTTP/1.0 500 Internal Error\r\nContent-Length: 5\r\n\r\nhelloEXTRA"},
       0,
       STATUS_FAILED,
       "",
       "EXTRA"},
      {"another code",
       {.reply = "HTTP/1.0 404 Not Found\r\nContent-Length: 5\r\n\r\nhello"},
       0,
       STATUS_FAILED,
       "",
       ""},
      {"a header line of 2046 bytes",
       {.reply = ok + pad2046 + "\r\nContent-Length: 5\r\n\r\nhello"},
       1,
       STATUS_OK,
       "hello",
       ""},
      {"a header line of 2047 bytes",
       {.reply = ok + pad2047 + "\r\nContent-Length: 5\r\n\r\nhello"},
       0,
       STATUS_OK,
       "",
       "\nContent-Length: 5\r\n\r\nhello"},
      {"a status line of 2047 bytes",
       {.reply = "HTTP/1.0 200 " + std::string(2047 - 13, 'r') + "\r\n"},
       0,
       STATUS_FAILED,
       "",
       "\n"},
      {"a lone LF stays in the status line, so Server is never seen",
       {.reply = "HTTP/1.0 200 OK\nServer: PCS/1.00\r\nContent-Length: 5\r\n\r\nhello"},
       0,
       STATUS_BAD_VERSION,
       "",
       ""},
      {"a CR without LF",
       {.reply = ok + "Content-Length: 5\rX\n\r\nhello"},
       0,
       STATUS_OK,
       "",
       "\n\r\nhello"},
      {"a header line without a colon",
       {.reply = ok + "Content-Length 5\r\n\r\nhello"},
       0,
       STATUS_OK,
       "",
       "\r\nhello"},
      {"a head byte later than the limit",
       {.reply = Head200(5) + "hello", .pauses = {{3, 1500}}},
       0,
       STATUS_FAILED,
       "",
       "P/1.0 200 OK\r\nServer: PCS/1.00\r\nContent-Length: 5\r\n\r\nhello"},
  };
}

TEST_F(ExchangeTest, ReplyTable) {
  for (const ReplyCase& c : ReplyCases()) {
    SCOPED_TRACE(c.name);
    Outcome outcome;
    Run(c.script, &outcome, nullptr, {}, 500);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.request, kEchoRequest);
    EXPECT_EQ(outcome.leftover, c.leftover);
    if (c.result == 1) {
      CheckRecordOrder(outcome, static_cast<uint32_t>(c.body.size()));
      ASSERT_FALSE(outcome.records.empty());
      EXPECT_EQ(outcome.records.back().nReason, PCS_REASON_REPLY);
      EXPECT_EQ(outcome.replyBody, c.body);
      EXPECT_EQ(outcome.ProgressCount() > 0, !c.body.empty());
    } else {
      EXPECT_THAT(outcome.records, IsEmpty()) << "no records for a failed head or status";
    }
  }
}

TEST_F(ExchangeTest, AnEmptyBodyComesAsANullPointer) {
  Outcome outcome;
  Run({.reply = Head200(0)}, &outcome);
  EXPECT_EQ(outcome.result, 1);
  ASSERT_EQ(outcome.records.size(), 1u);
  EXPECT_EQ(outcome.records[0].nReason, PCS_REASON_REPLY);
  EXPECT_EQ(outcome.records[0].reply.pData, nullptr);
  EXPECT_EQ(outcome.records[0].reply.nDataLen, 0u);
}

TEST_F(ExchangeTest, TheRequestThroughAProxyCarriesItsCredentials) {
  const struct {
    Proxy proxy;
    std::string request;
  } cases[] = {
      {{1, "Aladdin", "open sesame"}, kEchoRequestThroughProxy},
      // Credentials go only through a proxy.
      {{0, "Aladdin", "open sesame"}, kEchoRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy.behind);
    Outcome outcome;
    Run({.reply = Head200(2) + "ok"}, &outcome, nullptr, c.proxy);
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.request, c.request);
  }
}

TEST_F(ExchangeTest, ARequestLineThatDoesNotFitIsNeverSent) {
  Outcome outcome;
  std::unique_ptr<CPCSRequest> request = EchoRequest(&outcome);
  delete[] request->pszHost;
  request->pszHost = HeapCopy(std::string(229, 'h'));  // a line of 256 characters
  // The server waits for a request that never comes: nothing is left to read.
  Run({.reply = Head200(2) + "ok"}, &outcome, request.get(), {}, 2000, 100);
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.status, STATUS_FAILED);
  EXPECT_EQ(outcome.request, "");
  EXPECT_THAT(outcome.records, IsEmpty());
}

// A body of `length` bytes that shows where each byte went.
std::string Body(size_t length) {
  std::string body(length, '\0');
  for (size_t i = 0; i < length; ++i) body[i] = static_cast<char>('a' + i % 23);
  return body;
}

TEST_F(ExchangeTest, LongBodiesGoThroughASpoolFileThatIsGoneAfterwards) {
  const struct {
    size_t length;
    bool spooled;
  } cases[] = {{SPOOL_THRESHOLD, false}, {SPOOL_THRESHOLD + 1, true}, {300000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Outcome outcome;
    const std::string body = Body(c.length);
    Run({.reply = Head200(c.length) + body, .pieceSize = 4000}, &outcome);
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.replyBody, body);
    CheckRecordOrder(outcome, static_cast<uint32_t>(c.length));
    if (c.spooled) {
      EXPECT_THAT(outcome.spoolAtReply, ElementsAre(SpoolBaseName()));
      // The socket received straight into the file's mapping.
      EXPECT_EQ(outcome.mappedAtReply, SpoolBaseName());
    } else {
      EXPECT_THAT(outcome.spoolAtReply, IsEmpty());
      EXPECT_EQ(outcome.mappedAtReply, "");
    }
  }
}

// The body's first bytes may come with the head and its last ones long
// after: whatever the pieces, and wherever the body is held (beside the head,
// in memory of its own, in a spool file), the body is whole and in order,
// and nothing after it is taken.
TEST_F(ExchangeTest, ABodyThatComesWithTheHeadIsWholeWhateverThePieces) {
  const size_t head = Head200(3000).size();
  const size_t lengths[] = {1, 3000, kHeadWindow - head + 1, SPOOL_THRESHOLD + 1};
  for (size_t length : lengths) {
    for (size_t pieceSize : {size_t{0}, size_t{1}, size_t{7}, size_t{700}, size_t{5000}}) {
      SCOPED_TRACE("length " + std::to_string(length) + ", pieces of " + std::to_string(pieceSize));
      Outcome outcome;
      const std::string body = Body(length);
      Run({.reply = Head200(length) + body + "EXTRA", .pieceSize = pieceSize}, &outcome);
      EXPECT_EQ(outcome.result, 1);
      EXPECT_EQ(outcome.replyBody, body);
      EXPECT_EQ(outcome.leftover, "EXTRA");
      CheckRecordOrder(outcome, static_cast<uint32_t>(length));
    }
  }
}

TEST_F(ExchangeTest, ALeftoverSpoolFileMovesTheNameOnAndStaysUntouched) {
  const std::string leftover = scratch_.Path() + SpoolBaseName();
  ASSERT_TRUE(testing::WriteWholeFile(leftover, "from an earlier run"));
  Outcome outcome;
  const std::string body = Body(SPOOL_THRESHOLD + 1);
  Run({.reply = Head200(body.size()) + body}, &outcome);
  EXPECT_EQ(outcome.result, 1);
  EXPECT_EQ(outcome.replyBody, body);
  EXPECT_THAT(outcome.spoolAtReply, ElementsAre(SpoolBaseName() + "_1"));
  EXPECT_EQ(testing::ReadWholeFile(leftover), "from an earlier run");
}

TEST_F(ExchangeTest, WithEveryNameTakenTheBodyIsNotRead) {
  const std::string base = scratch_.Path() + SpoolBaseName();
  ASSERT_TRUE(testing::WriteWholeFile(base, ""));
  for (int n = 1; n <= kSpoolNameAlternatives; ++n) {
    ASSERT_TRUE(testing::WriteWholeFile(base + "_" + std::to_string(n), ""));
  }
  Outcome outcome;
  const std::string body = Body(SPOOL_THRESHOLD + 1);
  Run({.reply = Head200(body.size()) + body}, &outcome);
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.status, STATUS_OK);
  EXPECT_THAT(outcome.records, IsEmpty());
  EXPECT_EQ(outcome.leftover, body);
  EXPECT_EQ(testing::SpoolFilesIn(scratch_.Path()).size(), 1001u);
}

TEST_F(ExchangeTest, ABodyAreaThatCannotBeMadeFailsBeforeTheBody) {
  const std::string body = Body(SPOOL_THRESHOLD + 1);
  const struct {
    const char* name;
    std::string folder;
    std::string reply;
  } cases[] = {
      {"a folder where no file can be made", scratch_.Path() + "missing/",
       Head200(body.size()) + body},
      {"a folder whose spool names do not fit", scratch_.Path() + std::string(1010, 'f') + "/",
       Head200(body.size()) + body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolderOverride folder(c.folder);
    Outcome outcome;
    Run({.reply = c.reply}, &outcome);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.status, STATUS_OK);
    EXPECT_THAT(outcome.records, IsEmpty());
    EXPECT_EQ(outcome.leftover, body);
  }
  // Bodies held in memory do not need the folder.
  testing::TempFolderOverride folder(scratch_.Path() + "missing/");
  Outcome outcome;
  Run({.reply = Head200(SPOOL_THRESHOLD) + Body(SPOOL_THRESHOLD)}, &outcome);
  EXPECT_EQ(outcome.result, 1);
}

TEST_F(ExchangeTest, ABodyThatBreaksOffEndsWithOnlyProgressRecords) {
  const size_t statusLine = std::strlen("HTTP/1.0 200 OK\r\n");
  for (size_t length : {size_t{20}, size_t{SPOOL_THRESHOLD + 1000}}) {
    const std::string head = Head200(length);
    const std::string reply = head + Body(length);
    std::vector<size_t> offsets;
    for (size_t at = 0; at <= head.size(); ++at) offsets.push_back(at);
    for (size_t at : {head.size() + 1, head.size() + length / 2, reply.size() - 1}) {
      offsets.push_back(at);
    }
    for (size_t at : offsets) {
      SCOPED_TRACE("length " + std::to_string(length) + ", closed after " + std::to_string(at));
      Outcome outcome;
      Run({.reply = reply, .closeAt = at}, &outcome);
      EXPECT_EQ(outcome.result, 0);
      // The status is what the last whole status line said.
      EXPECT_EQ(outcome.status, at < statusLine ? STATUS_FAILED : STATUS_OK);
      EXPECT_EQ(outcome.ProgressCount(), outcome.records.size());
      CheckRecordOrder(outcome, static_cast<uint32_t>(length));
      if (at <= head.size()) {
        EXPECT_THAT(outcome.records, IsEmpty());
      } else if (!outcome.records.empty()) {
        EXPECT_LE(outcome.records.back().progress.nDone, at - head.size());
      }
    }
  }
}

TEST_F(ExchangeTest, ACloseFromAnotherThreadDuringTheBodyEndsTheReceiveAtOnce) {
  const size_t length = 200000;
  const std::string head = Head200(length);
  ScriptedServer server({.reply = head + Body(length), .pauses = {{head.size() + 5000, 60000}}});
  ASSERT_NE(server.Port(), 0);
  const int descriptors = testing::OpenDescriptorCount();
  Outcome outcome;
  outcome.folder = scratch_.Path();
  std::unique_ptr<CPCSRequest> request = EchoRequest(&outcome);
  {
    SocketConnection connection;
    ASSERT_EQ(ConnectWithTimeout(connection, "127.0.0.1", server.Port(), 5000, 50, nullptr), 1);
    std::promise<void> bodyStarted;
    outcome.onFirstProgress = [&] { bodyStarted.set_value(); };
    std::thread canceller([&] {
      bodyStarted.get_future().wait();
      std::this_thread::sleep_for(50ms);  // the exchange is back in its receive
      connection.Close();
    });
    auto exchange = std::async(std::launch::async, [&] {
      return Exchange(connection, 0, ByteString(), ByteString(), *request, &outcome.status);
    });
    ASSERT_EQ(exchange.wait_for(10s), std::future_status::ready) << "the close did not end it";
    outcome.result = exchange.get();
    canceller.join();
  }
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.status, STATUS_OK);
  EXPECT_GE(outcome.ProgressCount(), 1u);
  EXPECT_EQ(outcome.ProgressCount(), outcome.records.size());
  CheckRecordOrder(outcome, static_cast<uint32_t>(length));
  ASSERT_TRUE(server.WaitForSessions(1));
  EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
  EXPECT_THAT(testing::SpoolFilesIn(scratch_.Path()), IsEmpty());
}

struct EndedExchange {
  SocketConnection* connection;
  const CPCSRequest* request;
  ExchangeStatus status;
};

uint32_t RunExchange(void* argument) {
  auto* run = static_cast<EndedExchange*>(argument);
  return static_cast<uint32_t>(
      Exchange(*run->connection, 0, ByteString(), ByteString(), *run->request, &run->status));
}

#if !defined(PCS_THREAD_SANITIZER)

TEST_F(ExchangeTest, AThreadEndedDuringTheBodyLeavesNoSpoolFile) {
  const size_t length = 200000;
  const std::string head = Head200(length);
  ScriptedServer server({.reply = head + Body(length), .pauses = {{head.size() + 5000, 60000}}});
  ASSERT_NE(server.Port(), 0);
  const int descriptors = testing::OpenDescriptorCount();
  Outcome outcome;
  std::unique_ptr<CPCSRequest> request = EchoRequest(&outcome);
  std::promise<void> bodyStarted;
  outcome.onFirstProgress = [&] { bodyStarted.set_value(); };
  {
    SocketConnection connection;
    ASSERT_EQ(ConnectWithTimeout(connection, "127.0.0.1", server.Port(), 5000, 50, nullptr), 1);
    EndedExchange run{&connection, request.get(), STATUS_FAILED};
    uint32_t id = 0;
    platform::ThreadHandle thread = platform::ThreadCreateHeld(RunExchange, &run, &id);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(platform::ThreadResume(thread), 1);
    ASSERT_EQ(bodyStarted.get_future().wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(50ms);  // back in its receive
    const std::string spoolName = "tmp" + std::to_string(id);
    EXPECT_THAT(testing::OpenSpoolFiles(scratch_.Path()), ElementsAre(spoolName));
    ASSERT_EQ(platform::ThreadTerminate(thread), 1);
    platform::ThreadRelease(thread);
    EXPECT_THAT(testing::SpoolFilesIn(scratch_.Path()), IsEmpty());
  }
  ASSERT_TRUE(server.WaitForSessions(1));
  EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
}
#endif  // !PCS_THREAD_SANITIZER

// Holds the exchange's thread at one stage, where the test ends it: either
// waiting there (the end lands in the wait) or computing there with the end
// deferred until it has been asked for (the end lands at the exchange's own
// next blocking point after the stage).
struct StageHold {
  enum class Mode { kWaits, kComputes };
  static constexpr int kInReplyCallback = -1;

  static inline std::atomic<int> stage{-2};  // an ExchangeStage, or kInReplyCallback
  static inline std::atomic<Mode> mode{Mode::kWaits};
  static inline std::atomic<bool> held{false};
  static inline Semaphore* reached = nullptr;
  static inline Semaphore* never = nullptr;
  static inline std::atomic<bool> callbackReturned{false};

  static void Hold() {
    if (held.exchange(true)) return;  // only the first time it gets there
    reached->Release();
    if (mode == Mode::kWaits) {
      never->Wait();
      return;
    }
    platform::ThreadEndDeferral deferral;
    while (!platform::ThreadEndPending()) std::this_thread::yield();
  }
  static void OnStage(ExchangeStage at) {
    if (static_cast<int>(at) == stage) Hold();
  }
  static void Callback(PCS_CALLBACKSTRUCT* record) {
    if (record->nReason != PCS_REASON_REPLY || stage != kInReplyCallback) return;
    Hold();
    callbackReturned = true;
  }
};

// Wherever the thread of a spooled exchange is ended, nothing of the exchange
// is left: no crash, no spool file, no descriptor, and nothing released twice.
// Host code is never cut off: an end asked for while the reply callback runs
// lands once it has returned, even when it waits meanwhile.
TEST_F(ExchangeTest, AThreadEndedAtAnyStageOfASpooledExchangeLeavesNothing) {
  using Mode = StageHold::Mode;
  const struct {
    const char* name;
    int stage;
    Mode mode;
  } cases[] = {
    {"sizing, waiting", static_cast<int>(ExchangeStage::kSizing), Mode::kWaits},
    {"sizing, computing", static_cast<int>(ExchangeStage::kSizing), Mode::kComputes},
    {"mapping, waiting", static_cast<int>(ExchangeStage::kMapping), Mode::kWaits},
    {"receiving, waiting", static_cast<int>(ExchangeStage::kReceiving), Mode::kWaits},
#if !defined(PCS_THREAD_SANITIZER)
    // These are ended in a socket wait (see sanitizer_limits.h).
    {"mapping, computing", static_cast<int>(ExchangeStage::kMapping), Mode::kComputes},
    {"receiving, computing", static_cast<int>(ExchangeStage::kReceiving), Mode::kComputes},
#endif
    {"in the reply callback, waiting", StageHold::kInReplyCallback, Mode::kWaits},
    {"in the reply callback, computing", StageHold::kInReplyCallback, Mode::kComputes},
    {"after the reply callback, waiting", static_cast<int>(ExchangeStage::kDelivered),
     Mode::kWaits},
    {"after the reply callback, computing", static_cast<int>(ExchangeStage::kDelivered),
     Mode::kComputes},
  };
  const size_t length = 64 * 1024;
  Semaphore reached;
  Semaphore never;
  StageHold::reached = &reached;
  StageHold::never = &never;
  struct Installed {
    Installed() : previous(SetExchangeStageHook(&StageHold::OnStage)) {}
    ~Installed() {
      SetExchangeStageHook(previous);
      StageHold::stage = -2;
    }
    ExchangeStageHook previous;
  } installed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StageHold::stage = c.stage;
    StageHold::mode = c.mode;
    StageHold::held = false;
    StageHold::callbackReturned = false;
    ScriptedServer server({.reply = Head200(length) + Body(length)});
    ASSERT_NE(server.Port(), 0);
    const int descriptors = testing::OpenDescriptorCount();
    Outcome outcome;
    std::unique_ptr<CPCSRequest> request = EchoRequest(&outcome);
    request->pfnCallback = &StageHold::Callback;
    {
      SocketConnection connection;
      ASSERT_EQ(ConnectWithTimeout(connection, "127.0.0.1", server.Port(), 5000, 50, nullptr), 1);
      EndedExchange run{&connection, request.get(), STATUS_FAILED};
      uint32_t id = 0;
      platform::ThreadHandle thread = platform::ThreadCreateHeld(RunExchange, &run, &id);
      ASSERT_NE(thread, nullptr);
      ASSERT_EQ(platform::ThreadResume(thread), 1);
      EXPECT_EQ(reached.Wait(10000), 1) << "the exchange never got there";
      const bool inCallback = c.stage == StageHold::kInReplyCallback;
      // The end waits for the callback, which waits until it is let go.
      std::thread letGo;
      if (inCallback && c.mode == Mode::kWaits) {
        letGo = std::thread([&never] {
          std::this_thread::sleep_for(100ms);
          never.Release();
        });
      }
      EXPECT_EQ(platform::ThreadTerminate(thread), 1);
      platform::ThreadRelease(thread);
      if (letGo.joinable()) letGo.join();
      EXPECT_EQ(StageHold::callbackReturned.load(), inCallback);
    }
    EXPECT_THAT(testing::SpoolFilesIn(scratch_.Path()), IsEmpty());
    // The server's end of the connection is counted until it has closed it.
    ASSERT_TRUE(server.WaitForSessions(1));
    EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
  }
  reached.Close();
  never.Close();
}

// Whichever allocation of the exchange fails, it delivers the whole right
// body or fails without a reply record, and leaves nothing behind.
TEST_F(ExchangeTest, AFailedAllocationIsAFailureNeverAWrongAnswer) {
  const std::string spooled = Body(SPOOL_THRESHOLD + 1);
  const struct {
    const char* name;
    std::string reply;
    int result;
    std::string body;
  } cases[] = {
      {"in memory", Head200(5) + "hello", 1, "hello"},
      {"spooled", Head200(spooled.size()) + spooled, 1, spooled},
      {"no Server", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, ""},
  };
  for (const auto& c : cases) {
    for (long skip = 0;; ++skip) {
      SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(skip) + " fails");
      Outcome outcome;
      outcome.failAllocation = skip;
      Run({.reply = c.reply}, &outcome, nullptr, {}, 2000, 50);
      size_t replies = 0;
      for (const auto& r : outcome.records) replies += r.nReason == PCS_REASON_REPLY;
      if (outcome.result == 1) {
        EXPECT_EQ(outcome.status, STATUS_OK);
        EXPECT_EQ(replies, 1u);
        EXPECT_EQ(outcome.replyBody, c.body);
      } else {
        EXPECT_EQ(replies, 0u);
      }
      if (outcome.allocationUntouched) {
        EXPECT_EQ(outcome.result, c.result);
        break;
      }
      ASSERT_LT(skip, 300);
    }
  }
}

TEST_F(ExchangeTest, ARequestWithoutACallbackStillRunsWhole) {
  Outcome outcome;
  std::unique_ptr<CPCSRequest> request = EchoRequest(&outcome);
  request->pfnCallback = nullptr;
  const std::string body = Body(SPOOL_THRESHOLD + 1);
  Run({.reply = Head200(body.size()) + body + "EXTRA"}, &outcome, request.get());
  EXPECT_EQ(outcome.result, 1);
  EXPECT_EQ(outcome.leftover, "EXTRA");
}

}  // namespace
}  // namespace pcs

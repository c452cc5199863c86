/*
 * Runs a reference server inside the test process and talks to it over loopback connections,
 * sending hand-built request bytes and checking the status line, body and closing of what comes
 * back. Small helpers build the requests, well-formed or not, and one shared check covers what
 * answers have in common. A fixture starts a server with low limits and short times; tests that
 * need other settings or a proxy start their own. The global allocation operators are replaced for
 * the whole program, so that a shared counter can make one chosen allocation on a server thread
 * fail while the test's own thread is spared.
 */
#include "tools/server/reference_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pcs/platform/open_file_limit.h"
#include "tests/support/raw_connection.h"
#include "tests/support/resource_census.h"
#include "tests/support/squid_proxy.h"
#include "tests/support/thread_census.h"
#include "tests/support/wait_until.h"
#include "tools/server/service_answer.h"

// The heap of this test's process fails on demand, as one that is out of
// memory does: allocation number k from the arming, on any thread but the one
// that armed it (the server's threads, here), fails as new fails: with
// std::bad_alloc, or null for the forms that do not throw.
namespace {

// The number of allocations still to let pass before one fails; negative means that none will
// fail.
std::atomic<long> allocationsBeforeFailure{-1};
// Each thread has its own copy, false until that thread arms the counter, so the server's threads
// stay subject to failure.
thread_local bool armingThread = false;

// Each call on another thread lowers the counter by one, and the call that takes it from 0 to -1
// is the one that fails. Armed with 2, the first two calls see 2 and 1 and pass, the third sees 0
// and fails, and later calls see -1 and pass. One arming therefore causes one failure at most.
bool AllocationFails() {
  if (armingThread) return false;
  long left = allocationsBeforeFailure.load(std::memory_order_relaxed);
  // A failed exchange reloads the current value into left, so two threads cannot both claim the
  // same number.
  while (left >= 0 && !allocationsBeforeFailure.compare_exchange_weak(left, left - 1)) {
  }
  return left == 0;
}

// The calling thread is exempted before the counter is set, so its own allocations never use up
// the count. The exemption stays after a disarming with a negative skip.
void FailServerAllocationAfter(long skip) {
  armingThread = true;
  allocationsBeforeFailure.store(skip < 0 ? -1 : skip);
}

// Every form of new and delete is replaced, so that each block is given and
// taken back by the same pair, malloc and free.
void* TakeBlock(std::size_t size, std::size_t alignment) {
  if (AllocationFails()) return nullptr;
  // operator new must return a real pointer even for size 0, while malloc may return null for it,
  // which would be taken for a lack of memory.
  if (size == 0) size = 1;
  // The forms without an alignment pass 0 and end here, as malloc already aligns for any ordinary
  // type.
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at
  // alignment 64 become 163 / 64 * 64 = 128.
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

// Turns null into the exception, whether the failure was armed or malloc itself had no memory.
void* TakeBlockOrThrow(std::size_t size, std::size_t alignment) {
  void* block = TakeBlock(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void* operator new(std::size_t size) { return TakeBlockOrThrow(size, 0); }
void* operator new[](std::size_t size) { return TakeBlockOrThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return TakeBlockOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return TakeBlockOrThrow(size, static_cast<std::size_t>(alignment));
}
// The forms that do not throw hand the null on; an exception leaving a noexcept function would end
// the process.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return TakeBlock(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return TakeBlock(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return TakeBlock(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return TakeBlock(size, static_cast<std::size_t>(alignment));
}

// Not inlined: the compiler would take the free of a block from operator new
// for a mismatch.
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete[](void* block) noexcept { std::free(block); }
// The sized and aligned forms need neither extra argument, since free takes blocks of malloc and
// aligned_alloc alike; all of them lead to the two plain forms above.
void operator delete(void* block, std::size_t) noexcept { ::operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { ::operator delete[](block); }
void operator delete(void* block, std::align_val_t) noexcept { ::operator delete(block); }
void operator delete[](void* block, std::align_val_t) noexcept { ::operator delete[](block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  ::operator delete(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  ::operator delete[](block);
}
// A new-expression calls these by itself only when a constructor throws after a nothrow
// allocation.
void operator delete(void* block, const std::nothrow_t&) noexcept { ::operator delete(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { ::operator delete[](block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  ::operator delete(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  ::operator delete[](block);
}

namespace pcs::tools {
namespace {

using testing::PcsRequestBytes;
using testing::RawConnection;
using testing::RawExchange;
using testing::RawReply;
using testing::TaggedBodyBytes;

// Low enough that a request can pass it cheaply: a Content-Length of 4097 is already refused.
constexpr uint32_t kMaxBody = 4096;

// The body expected from Blob and Slow. It uses the server's own BlobByte, so it checks length and
// order; the Blob case with the literal "a" pins the first byte independently.
std::string Generated(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = BlobByte(i);
  return bytes;
}

// A head as a client may write it: the request line and the header lines
// given, each ended by CR LF, and the empty line.
std::string Head(const std::string& requestLine, const std::vector<std::string>& headers) {
  std::string head = requestLine + "\r\n";
  for (const std::string& header : headers) head += header + "\r\n";
  return head + "\r\n";
}

std::string EchoBody(const std::string& data) {
  return TaggedBodyBytes(
      {{"PCS_IsBehindProxy", "NO"}, {"PCS_ServiceName", "Echo"}, {"PCS_ServiceData", data}});
}

// The length is taken from the body as given, so a damaged body still arrives with a matching
// Content-Length and is judged by its content. The port in the target is not the one connected to,
// and a request with it is still answered.
std::string Post(const std::string& body, const std::vector<std::string>& extraHeaders = {}) {
  std::vector<std::string> headers{"User-Agent: PCS/1.00", "Content-Type: application/tagged-data",
                                   "Content-Length: " + std::to_string(body.size())};
  headers.insert(headers.end(), extraHeaders.begin(), extraHeaders.end());
  return Head("POST http://127.0.0.1:1/ HTTP/1.0", headers) + body;
}

// Every answer, refusals included, names the server, gives the exact length
// of its body, and is the last thing on its connection.
void ExpectWellFormedAnswer(const RawReply& reply, const std::string& context) {
  EXPECT_TRUE(reply.closed) << context;
  EXPECT_EQ(reply.Header("Server"), "PCS/1.00") << context;
  // The header is compared with the bytes that really came, so a body cut short or too long fails
  // here.
  EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.Body().size())) << context;
}

// Every test gets a freshly started server, destroyed with the fixture, so no state passes from
// one test to the next.
class ReferenceServerTest : public ::testing::Test {
 protected:
  // The time-out of one second keeps the tests that wait for it short, and pieces of 100 bytes
  // make a small Slow reply span several writes. Static, so that a test can start from these
  // values for a second server.
  static ReferenceServerOptions Options() {
    ReferenceServerOptions options;
    options.maxBodyBytes = kMaxBody;
    options.requestTimeoutMs = 1000;
    options.slowPieceBytes = 100;
    options.slowPauseMs = 5;
    return options;
  }

  // A fatal failure here keeps the test body from running against a server that did not start.
  void SetUp() override { ASSERT_EQ(server_.Start(Options()), 1) << server_.Error(); }

  uint16_t Port() const { return server_.Port(); }

  ReferenceServer server_;
};

TEST_F(ReferenceServerTest, ServicesAnswerWithTheirBodies) {
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  const std::string binary("a\0b\r\n\xff", 6);
  const struct {
    const char* service;
    std::string data;
    std::string body;
  } cases[] = {
      {"Echo", "hello", "hello"},
      {"Echo", binary, binary},
      {"Echo", "", ""},
      {"Blob", "0", ""},
      {"Blob", "1", "a"},
      {"Blob", "200000", Generated(200000)},  // more than one block of the server's
      {"Slow", "1050", Generated(1050)},      // ten whole pieces and a short one
  };
  for (const auto& c : cases) {
    const std::string context = std::string(c.service) + " " + c.data;
    const RawReply reply = RawExchange(Port(), {PcsRequestBytes(Port(), c.service, c.data)});
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 200 OK") << context;
    // Compared as a truth value, so a mismatch does not print 200000 bytes.
    EXPECT_TRUE(reply.Body() == c.body) << context;
    ExpectWellFormedAnswer(reply, context);
  }
}

// Requests that differ in form but ask for the same thing: the letter case of the scheme, of
// User-Agent and of field names, the order of the fields, and headers added by a proxy must not
// change the answer.
TEST_F(ReferenceServerTest, TakesTheFormsClientsAndProxiesSend) {
  const std::string body = EchoBody("hello");
  const std::string length = "Content-Length: " + std::to_string(body.size());
  const struct {
    const char* name;
    std::string request;
    // Cases that name no body expect this one; the case without service data overrides it with an
    // empty string.
    const char* body = "hello";
  } cases[] = {
      {"absolute form, as the library sends", PcsRequestBytes(Port(), "Echo", "hello")},
      {"origin form over HTTP/1.1, as a proxy forwards",
       Head("POST / HTTP/1.1", {"Host: 127.0.0.1", "User-Agent: PCS/1.00", length, "Via: 1.1 proxy",
                                "Connection: keep-alive"}) +
           body},
      {"scheme in capitals, no path",
       Head("POST HTTP://127.0.0.1:1 HTTP/1.0", {"User-Agent: PCS/1.00", length}) + body},
      {"User-Agent in small letters",
       Head("POST / HTTP/1.0", {"User-Agent: pcs/1.00", length}) + body},
      {"fields in another order, names in other case",
       Post(TaggedBodyBytes({{"pcs_servicedata", "hello"}, {"PCS_SERVICENAME", "Echo"}}))},
      {"no service data", Post(TaggedBodyBytes({{"PCS_ServiceName", "Echo"}})), ""},
  };
  for (const auto& c : cases) {
    const RawReply reply = RawExchange(Port(), {c.request});
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 200 OK") << c.name;
    EXPECT_EQ(reply.Body(), c.body) << c.name;
    ExpectWellFormedAnswer(reply, c.name);
  }
}

// An unknown service or version gets code 500 with a reason phrase of the protocol's own; the
// other refusals use ordinary HTTP codes. The distinction between 400, 404, 405 and 413 is part of
// what is tested.
TEST_F(ReferenceServerTest, RefusesWhatIsNotAPcsRequest) {
  const std::string body = EchoBody("hello");
  const std::string length = "Content-Length: " + std::to_string(body.size());
  const std::string agent = "User-Agent: PCS/1.00";
  // Where the head alone decides, as with a length above the limit, no body is sent. The garbage
  // case gives its size, 13, because its first byte is zero. The cut Echo body is posted with a
  // length of 80, so the fault lies in its fields and not in a missing rest.
  const struct {
    const char* name;
    std::string request;
    const char* statusLine;
  } cases[] = {
      {"unknown service", PcsRequestBytes(Port(), "Nothing", "hello"),
       "HTTP/1.0 500 Bad_Plugin_Name"},
      {"service name in other case", PcsRequestBytes(Port(), "echo", "hello"),
       "HTTP/1.0 500 Bad_Plugin_Name"},
      {"another User-Agent", Head("POST / HTTP/1.0", {"User-Agent: PCS/2.00", length}) + body,
       "HTTP/1.0 500 Bad_Version"},
      {"no User-Agent", Head("POST / HTTP/1.0", {length}) + body, "HTTP/1.0 500 Bad_Version"},
      {"GET", Head("GET / HTTP/1.0", {agent}), "HTTP/1.0 405 Method Not Allowed"},
      {"another path", Head("POST /other HTTP/1.0", {agent, length}) + body,
       "HTTP/1.0 404 Not Found"},
      {"a query", Head("POST /?x=1 HTTP/1.0", {agent, length}) + body, "HTTP/1.0 404 Not Found"},
      {"asterisk target", Head("POST * HTTP/1.0", {agent, length}) + body,
       "HTTP/1.0 400 Bad Request"},
      {"another scheme", Head("POST https://127.0.0.1/ HTTP/1.0", {agent, length}) + body,
       "HTTP/1.0 400 Bad Request"},
      {"no authority", Head("POST http:/// HTTP/1.0", {agent, length}) + body,
       "HTTP/1.0 400 Bad Request"},
      {"HTTP/2.0", Head("POST / HTTP/2.0", {agent, length}) + body, "HTTP/1.0 400 Bad Request"},
      {"no body length", Head("POST / HTTP/1.0", {agent}) + body, "HTTP/1.0 400 Bad Request"},
      {"chunked body",
       Head("POST / HTTP/1.1", {"Host: x", agent, "Transfer-Encoding: chunked"}) +
           "5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.0 400 Bad Request"},
      {"length above the limit",
       Head("POST / HTTP/1.0", {agent, "Content-Length: " + std::to_string(kMaxBody + 1)}),
       "HTTP/1.0 413 Payload Too Large"},
      {"length beyond 64 bits",
       Head("POST / HTTP/1.0", {agent, "Content-Length: 99999999999999999999"}),
       "HTTP/1.0 400 Bad Request"},
      {"negative length", Head("POST / HTTP/1.0", {agent, "Content-Length: -1"}),
       "HTTP/1.0 400 Bad Request"},
      {"two lengths", Head("POST / HTTP/1.0", {agent, length, "Content-Length: 3"}) + body,
       "HTTP/1.0 400 Bad Request"},
      {"garbage", std::string("\x00\x01garbage\r\n\r\n", 13), "HTTP/1.0 400 Bad Request"},
      {"lines ended by LF alone", "POST / HTTP/1.0\nUser-Agent: PCS/1.00\nContent-Length: 0\n\n",
       "HTTP/1.0 400 Bad Request"},
      {"a head above 8 KiB",
       Head("POST / HTTP/1.0", {agent, "X-Filler: " + std::string(9000, 'x')}),
       "HTTP/1.0 400 Bad Request"},
      {"a field that runs past the body", Post(EchoBody("hello").substr(0, 80)),
       "HTTP/1.0 400 Bad Request"},
      {"a byte after the last field", Post(EchoBody("hello") + "x"), "HTTP/1.0 400 Bad Request"},
      {"no service name", Post(TaggedBodyBytes({{"PCS_ServiceData", "hello"}})),
       "HTTP/1.0 400 Bad Request"},
      {"a name twice",
       Post(TaggedBodyBytes({{"PCS_ServiceName", "Echo"}, {"pcs_servicename", "Blob"}})),
       "HTTP/1.0 400 Bad Request"},
      {"more fields than a request has", Post([] {
         // One real field and 64 fillers with distinct names make 65, so neither a missing service
         // name nor a repeated one can be the cause of the refusal.
         std::vector<std::pair<std::string, std::string>> fields{{"PCS_ServiceName", "Echo"}};
         for (int i = 0; i < 64; ++i) fields.push_back({"F" + std::to_string(i), ""});
         return TaggedBodyBytes(fields);
       }()),
       "HTTP/1.0 400 Bad Request"},
      {"Blob count with a letter", PcsRequestBytes(Port(), "Blob", "12x"),
       "HTTP/1.0 400 Bad Request"},
      {"Blob count above 2^31 - 1", PcsRequestBytes(Port(), "Blob", "2147483648"),
       "HTTP/1.0 400 Bad Request"},
      {"Slow without a count", PcsRequestBytes(Port(), "Slow", ""), "HTTP/1.0 400 Bad Request"},
  };
  for (const auto& c : cases) {
    const RawReply reply = RawExchange(Port(), {c.request});
    EXPECT_EQ(reply.StatusLine(), c.statusLine) << c.name;
    EXPECT_FALSE(reply.Body().empty()) << c.name << ": a refusal says why";
    ExpectWellFormedAnswer(reply, c.name);
  }
}

// The head, up to and with its empty line, is at most 8 KiB, to the byte,
// whatever the request line and however the head comes.
TEST_F(ReferenceServerTest, AHeadOf8KiBIsTakenAndOneByteMoreIsRefused) {
  const std::string body = EchoBody("hello");
  const std::vector<std::string> fields{"User-Agent: PCS/1.00",
                                        "Content-Length: " + std::to_string(body.size())};
  // The two request lines differ in length, which shows that the limit counts the whole head and
  // not only the header lines.
  for (const std::string line : {"POST / HTTP/1.0", "POST http://127.0.0.1:1/ HTTP/1.0"}) {
    for (const size_t size : {8192u, 8193u}) {
      std::vector<std::string> padded = fields;
      // The filler header is added empty first, so that its name and line end are already in the
      // measured size. Were that size 100, 8092 letters would bring the head to 8192.
      padded.push_back("X-Filler: ");
      padded.back() += std::string(size - Head(line, padded).size(), 'x');
      const std::string request = Head(line, padded) + body;
      // Guards the padding arithmetic: a head off by one byte would test the wrong side of the
      // limit.
      ASSERT_EQ(request.size(), size + body.size());
      // The first size sends everything at once; the second splits the head over several writes,
      // so the limit must hold for the sum and not for a single read.
      for (const size_t piece : {request.size(), size_t{1000}}) {
        std::vector<std::string> pieces;
        for (size_t at = 0; at < request.size(); at += piece) {
          pieces.push_back(request.substr(at, piece));
        }
        const std::string context =
            line + ", " + std::to_string(size) + " bytes" +
            (pieces.size() > 1 ? " in pieces of " + std::to_string(piece) : " in one piece");
        const RawReply reply = RawExchange(Port(), pieces, pieces.size() > 1 ? 5 : 0);
        if (size <= 8192) {
          EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 200 OK") << context;
          EXPECT_EQ(reply.Body(), "hello") << context;
        } else {
          EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 400 Bad Request") << context;
          // Many faults give 400, so the text is checked to show that the length was the reason.
          EXPECT_EQ(reply.Body(), "the request head is longer than 8192 bytes\n") << context;
        }
        ExpectWellFormedAnswer(reply, context);
      }
    }
  }
}

TEST_F(ReferenceServerTest, ReadsARequestThatComesInPieces) {
  const std::string request = PcsRequestBytes(Port(), "Echo", "hello");
  // The offset just past the empty line, where the body begins.
  const size_t headEnd = request.find("\r\n\r\n") + 4;
  // The pieces must join without gap or overlap. The third starts at 7 + 40 = 47 and stops one
  // byte before headEnd; the fourth brings that last LF together with the first ten bytes of the
  // body, so the end of the head and the start of the body arrive in one piece.
  const std::vector<std::string> pieces{
      request.substr(0, 7),  // inside the request line
      request.substr(7, 40),
      request.substr(47, headEnd - 47 - 1),  // all but the last LF of the head
      request.substr(headEnd - 1, 11),
      request.substr(headEnd + 10, 30),
      request.substr(headEnd + 40),
  };
  const RawReply reply = RawExchange(Port(), pieces, 20);
  EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 200 OK");
  EXPECT_EQ(reply.Body(), "hello");
}

TEST_F(ReferenceServerTest, ABodyThatEndsEarlyIsRefusedOrTimedOut) {
  const std::string request = PcsRequestBytes(Port(), "Echo", "hello");
  // Ten bytes are cut from the end while the Content-Length still promises them.
  const std::string truncated = request.substr(0, request.size() - 10);

  // Only the sending side is closed: the server learns that no more will come, and the client can
  // still read the refusal.
  const RawReply ended = RawExchange(Port(), {truncated}, 0, /*closeSending=*/true);
  EXPECT_EQ(ended.StatusLine(), "HTTP/1.0 400 Bad Request");
  EXPECT_NE(ended.Body().find("ended before its Content-Length"), std::string::npos);

  // A client that stops sending but stays is dropped at the time-out, unanswered.
  const RawReply stalled = RawExchange(Port(), {truncated}, 0, false, 10000);
  EXPECT_TRUE(stalled.closed);
  EXPECT_EQ(stalled.bytes, "");

  // A client that sends nothing is under the same time-out. The wait of 10000 is well above the
  // server's 1000 ms, so the close has to come from the server.
  const RawReply silent = RawExchange(Port(), {}, 0, false, 10000);
  EXPECT_TRUE(silent.closed);
  EXPECT_EQ(silent.bytes, "");
}

TEST_F(ReferenceServerTest, AClientThatStopsReadingIsDroppedAtTheTimeOut) {
  RawConnection connection(Port());
  ASSERT_TRUE(connection.Send(PcsRequestBytes(Port(), "Blob", "1000000000")));
  // The connection must be seen open first; otherwise the wait for 0 below could succeed before
  // the server had accepted it.
  ASSERT_TRUE(testing::WaitUntil([&] { return server_.OpenConnections() == 1; }));
  // Far more than the socket buffers hold: the server's writes stall.
  EXPECT_TRUE(testing::WaitUntil([&] { return server_.OpenConnections() == 0; }, 10000));
  EXPECT_TRUE(connection.ReadReply().closed);
}

// Closing a TCP connection with unread input can reset it, and a reset can destroy a reply the
// client has not yet read. The test therefore reads only after sending on.
TEST_F(ReferenceServerTest, AnEarlyRefusalSurvivesTheBodyTheClientGoesOnSending) {
  // The server answers 413 after the head, without reading the body, while
  // the client still sends it.
  RawConnection connection(Port());
  ASSERT_TRUE(connection.Connected());
  connection.Send(Head("POST / HTTP/1.0", {"User-Agent: PCS/1.00", "Content-Length: 1000000"}));
  // Up to 100 pieces of 10000 bytes, the million promised; the loop ends early once a send fails,
  // which is allowed here.
  for (int i = 0; i < 100 && connection.Send(std::string(10000, 'x')); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const RawReply reply = connection.ReadReply();
  EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 413 Payload Too Large");
  ExpectWellFormedAnswer(reply, "413");
}

TEST_F(ReferenceServerTest, SlowSendsItsHeadAtOnceAndTheBodyByPieces) {
  ReferenceServer slow;
  ReferenceServerOptions options = Options();
  // Long against the 200 ms read below, so the gap between the two pieces can be told apart from
  // ordinary delay.
  options.slowPauseMs = 500;
  ASSERT_EQ(slow.Start(options), 1);
  RawConnection connection(slow.Port());
  ASSERT_TRUE(connection.Send(PcsRequestBytes(slow.Port(), "Slow", "150")));
  // The head and the first piece come at once; the last piece half a second
  // after them, so a short read in between ends with only the first.
  RawReply first = connection.ReadReply(200);
  EXPECT_EQ(first.StatusLine(), "HTTP/1.0 200 OK");
  EXPECT_EQ(first.Body(), Generated(100));
  EXPECT_FALSE(first.closed);
  const RawReply rest = connection.ReadReply();
  // The second read starts in the middle of the reply and has no head, so its raw bytes are
  // compared, not a parsed body.
  EXPECT_EQ(rest.bytes, Generated(150).substr(100));
  EXPECT_TRUE(rest.closed);
}

TEST_F(ReferenceServerTest, HostileBytesGetAnAnswerOrAClose) {
  // The fixed seed repeats the same sequence on every run, so a round that fails can be reproduced
  // by its number.
  std::mt19937 random(20240917);
  const std::string valid = PcsRequestBytes(Port(), "Echo", "hello");
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    switch (round % 3) {
      case 0:  // noise
        bytes.resize(random() % 600);
        for (char& c : bytes) c = static_cast<char>(random());
        break;
      case 1:  // a valid request with bytes changed
        bytes = valid;
        // Changes may fall on the same byte or leave its value as it was, so the request may even
        // stay valid; that is why no status is expected below.
        for (int i = 0; i < 4; ++i) bytes[random() % bytes.size()] = static_cast<char>(random());
        break;
      default:  // a valid request cut short
        // The length is at most one byte less than the whole, so this request is never complete.
        bytes = valid.substr(0, random() % valid.size());
        break;
    }
    // Sending is closed at once, so an incomplete request ends without waiting for the time-out in
    // each of the 300 rounds.
    const RawReply reply = RawExchange(Port(), {bytes}, 0, true);
    const std::string context = "round " + std::to_string(round);
    EXPECT_TRUE(reply.closed) << context;
    if (!reply.bytes.empty()) ExpectWellFormedAnswer(reply, context);
  }
  // After all the rounds the same server must still answer a proper request.
  EXPECT_EQ(RawExchange(Port(), {valid}).Body(), "hello");
}

TEST(ReferenceServer, AnswersThroughSquid) {
  if (!testing::SquidProxy::Installed()) GTEST_SKIP() << testing::SquidProxy::InstallHint();
  // The same pair configures the proxy and goes into the requests, so the proxy lets them through.
  const testing::ThroughProxy credentials{"user", "password"};
  testing::SquidProxy proxy(credentials.user, credentials.password);
  ASSERT_TRUE(proxy.Running()) << proxy.Error();
  ReferenceServer server;
  ASSERT_EQ(server.Start({}), 1);
  const struct {
    const char* service;
    const char* data;
    std::string statusLine;
    std::optional<std::string> body;  // nothing: a refusal's text
  } cases[] = {
      {"Echo", "hello", "HTTP/1.1 200 OK", "hello"},
      {"Blob", "100000", "HTTP/1.1 200 OK", Generated(100000)},
      // Squid forwards the code but writes its own reason phrase.
      {"Nothing", "hello", "HTTP/1.1 500 Internal Server Error", std::nullopt},
  };
  for (const auto& c : cases) {
    // The connection goes to the proxy's port while the request names the server's, which makes
    // the proxy forward it.
    const RawReply reply =
        RawExchange(proxy.Port(), {PcsRequestBytes(server.Port(), c.service, c.data, credentials)});
    EXPECT_EQ(reply.StatusLine(), c.statusLine) << c.service;
    EXPECT_EQ(reply.Header("Server"), "PCS/1.00") << c.service;
    // Without an expected body the reply is compared with itself, so the check passes whatever the
    // text.
    EXPECT_TRUE(reply.Body() == c.body.value_or(reply.Body())) << c.service;
  }
}

TEST(ReferenceServer, HoldsAThousandConnectionsAtOnce) {
  constexpr int kConnections = 1000;
  // Each connection takes a descriptor on both ends, here in one process.
  ASSERT_GE(platform::RaiseOpenFileLimit(), uint64_t{2 * kConnections + 100});
  ReferenceServer server;
  ReferenceServerOptions options;
  // A connection opened early waits with half a request until the last one is open, and must not
  // time out meanwhile.
  options.requestTimeoutMs = 60000;
  ASSERT_EQ(server.Start(options), 1) << server.Error();
  const std::string request = PcsRequestBytes(server.Port(), "Echo", "hello");
  // Half a request keeps the server waiting on each connection; a whole one would be answered and
  // closed before the others had come.
  const size_t half = request.size() / 2;

  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawConnection>(server.Port()));
    ASSERT_TRUE(clients.back()->Connected()) << i;
    ASSERT_TRUE(clients.back()->Send(request.substr(0, half))) << i;
  }
  // All must be counted as open before any second half is sent, since each answer closes its
  // connection.
  ASSERT_TRUE(testing::WaitUntil([&] { return server.OpenConnections() == kConnections; }, 20000))
      << server.OpenConnections();
  int answered = 0;
  for (auto& client : clients) {
    client->Send(request.substr(half));
    answered += client->ReadReply(20000).Body() == "hello" ? 1 : 0;
  }
  EXPECT_EQ(answered, kConnections);
}

TEST(ReferenceServer, ClosesConnectionsBeyondItsLimit) {
  ReferenceServer server;
  ReferenceServerOptions options;
  options.maxConnections = 2;
  ASSERT_EQ(server.Start(options), 1);
  const std::string request = PcsRequestBytes(server.Port(), "Echo", "hello");
  RawConnection first(server.Port());
  RawConnection second(server.Port());
  // Until both are counted, the next connection could still be taken as one of the two allowed.
  ASSERT_TRUE(testing::WaitUntil([&] { return server.OpenConnections() == 2; }));

  const RawReply refused = RawExchange(server.Port(), {request});
  // Beyond the limit there is no refusal text: the connection is closed without a byte.
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.bytes, "");

  first.Send(request);
  EXPECT_EQ(first.ReadReply().Body(), "hello");
  // The answer closes the first connection and frees its place; the wait keeps the next request
  // from arriving before that is done.
  ASSERT_TRUE(testing::WaitUntil([&] { return server.OpenConnections() == 1; }));
  EXPECT_EQ(RawExchange(server.Port(), {request}).Body(), "hello");
}

// A connection whose memory ran out is dropped, and nothing else is lost: the
// count of open connections stays right, and the lane that took it goes on
// accepting.
TEST(ReferenceServer, AFailedAllocationCostsOneConnectionAtMost) {
  ReferenceServer server;
  ReferenceServerOptions options;
  options.threads = 1;  // a lane that stopped accepting would take every later connection
  ASSERT_EQ(server.Start(options), 1) << server.Error();
  const std::string request = PcsRequestBytes(server.Port(), "Echo", "hello");
  // Each round moves the failure one allocation further along the handling of a connection, from
  // the first to the fortieth.
  for (long skip = 0; skip < 40; ++skip) {
    FailServerAllocationAfter(skip);
    // The reply is ignored, since the request may be answered or dropped depending on which
    // allocation failed.
    RawExchange(server.Port(), {request}, 0, false, 2000);
    // Disarmed again, because a count not yet used up would otherwise strike one of the checks
    // that follow.
    FailServerAllocationAfter(-1);
    EXPECT_TRUE(testing::WaitUntil([&] { return server.OpenConnections() == 0; }))
        << "allocation " << skip << ": " << server.OpenConnections() << " open";
    // With a single thread, these requests go to the same lane that met the failure.
    for (int i = 0; i < 3; ++i) {
      const RawReply reply = RawExchange(server.Port(), {request}, 0, false, 2000);
      ASSERT_EQ(reply.Body(), "hello") << "allocation " << skip << ", request " << i;
    }
  }
}

TEST(ReferenceServer, StopClosesEverythingItHeld) {
  // Both counts are taken before anything is started, and are compared again once server and
  // clients are gone.
  const int descriptors = testing::OpenDescriptorCount();
  const int threads = testing::SettledThreadCount();
  // Declared outside the block so that the clients outlive the server and can see their
  // connections closed.
  std::vector<std::unique_ptr<RawConnection>> clients;
  {
    ReferenceServer server;
    ReferenceServerOptions options;
    options.threads = 3;
    ASSERT_EQ(server.Start(options), 1);
    EXPECT_EQ(server.Endpoint(), "127.0.0.1:" + std::to_string(server.Port()));
    for (int i = 0; i < 20; ++i) clients.push_back(std::make_unique<RawConnection>(server.Port()));
    // One more in the middle of a slow reply.
    clients.push_back(std::make_unique<RawConnection>(server.Port()));
    clients.back()->Send(PcsRequestBytes(server.Port(), "Slow", "100000"));
    // Twenty idle connections and the slow one; Stop is called only once the server holds them
    // all.
    ASSERT_TRUE(testing::WaitUntil([&] { return server.OpenConnections() == 21; }));
    server.Stop();
    EXPECT_EQ(server.Port(), 0);
    EXPECT_EQ(server.OpenConnections(), 0u);
    server.Stop();  // a second time changes nothing
  }
  for (auto& client : clients) EXPECT_TRUE(client->ReadReply().closed);
  // The clients' own descriptors lie in this process too and have to be released before the count
  // is compared.
  clients.clear();
  EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
  EXPECT_TRUE(testing::WaitForThreadCount(threads));
}

TEST(ReferenceServer, StartRefusesWhatItCannotDo) {
  ReferenceServer taken;
  ASSERT_EQ(taken.Start({}), 1);
  // Taken while the first server runs, so its descriptors are part of the base and only what a
  // failed start leaves behind would show.
  const int descriptors = testing::OpenDescriptorCount();
  // Starts from the default options and applies one change, so each case has a single reason to be
  // refused.
  const auto with = [](auto change) {
    ReferenceServerOptions options;
    change(options);
    return options;
  };
  const struct {
    const char* name;
    ReferenceServerOptions options;
    const char* error;
  } cases[] = {
      {"port in use", with([&](auto& o) { o.port = taken.Port(); }), "cannot listen on 127.0.0.1:"},
      {"a name", with([](auto& o) { o.address = "example"; }), "not a numeric"},
      {"no threads", with([](auto& o) { o.threads = 0; }), "threads"},
      {"no connections", with([](auto& o) { o.maxConnections = 0; }), "connection limit"},
      {"no time", with([](auto& o) { o.requestTimeoutMs = 0; }), "time-out"},
      {"a piece above a block", with([](auto& o) { o.slowPieceBytes = 65537; }), "piece size"},
  };
  for (const auto& c : cases) {
    ReferenceServer server;
    EXPECT_EQ(server.Start(c.options), 0) << c.name;
    EXPECT_NE(server.Error().find(c.error), std::string::npos) << c.name << ": " << server.Error();
    EXPECT_EQ(server.Port(), 0) << c.name;
    // A refused start must give back whatever it had opened before it failed.
    EXPECT_EQ(testing::OpenDescriptorCount(), descriptors) << c.name;
  }
  ReferenceServer twice;
  ASSERT_EQ(twice.Start({}), 1);
  // A server that already runs refuses a second start.
  EXPECT_EQ(twice.Start({}), 0);
}

}  // namespace
}  // namespace pcs::tools

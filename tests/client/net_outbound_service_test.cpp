#include "pcs/client/net_outbound_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "pcs/client/limited_request.h"
#include "pcs/client/service_manager.h"
#include "pcs/common/allocation.h"
#include "pcs/platform/thread.h"
#include "pcs/threads/thread_lib.h"
#include "tests/support/environment.h"
#include "tests/support/request_trace.h"
#include "tests/support/resource_census.h"
#include "tests/support/sanitizer_limits.h"
#include "tests/support/scripted_server.h"
#if !defined(_WIN32)
#include "tests/support/small_disk.h"
#include "tests/support/syslog_catcher.h"
#endif
#include "tests/support/thread_census.h"
#include "tests/support/wait_until.h"

// Requests carried end to end by the started library, against a scripted PCS
// server on loopback. Every test runs in a process of its own, so each starts
// the library once with the settings it needs.
namespace pcs {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using testing::Head200;
using testing::NewRequest;
using testing::ReplyScript;
using testing::RequestTrace;
using testing::ScriptedServer;

const char kLoopback[] = "127.0.0.1";

// The bytes of a literal, NULs included.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  // N counts the NUL that ends the literal, and N - 1 drops just that one; building from the
  // pointer alone would stop at the first NUL inside.
  return std::string(text, N - 1);
}

// Atomic because requests are destroyed on library threads while the test thread polls the count.
std::atomic<int> requestsDestroyed{0};

// A request that counts its own destruction, so that a test sees the library
// destroy every request it took exactly once.
class CountedRequest : public CPCSRequest {
 public:
  ~CountedRequest() override { requestsDestroyed.fetch_add(1); }
};

std::unique_ptr<CPCSRequest> Counted(std::unique_ptr<CPCSRequest> plain) {
  auto counted = std::make_unique<CountedRequest>();
  // Swapped and not copied, so that each buffer still has a single owner when plain is destroyed.
  std::swap(counted->pszHost, plain->pszHost);
  std::swap(counted->pszServiceName, plain->pszServiceName);
  std::swap(counted->pData, plain->pData);
  counted->nPort = plain->nPort;
  counted->nDataLen = plain->nDataLen;
  counted->pfnCallback = plain->pfnCallback;
  counted->pUserData = plain->pUserData;
  return counted;
}

// The query the library itself never sends, asked from a host thread.
int32_t QueryBusy() {
  // The command is sent from a thread attached to the thread library; Detach is called only to
  // match an Attach that answered non-zero.
  const int attached = ThreadLib::Attach();
  const int32_t busy = TheServiceManager().Outbound().SendCommand(CMD_SERVICE, OP_QUERY_BUSY);
  if (attached != 0) ThreadLib::Detach();
  return busy;
}

// Reasons of one request, in order: credentials questions, then progress,
// then exactly one final record.
void ExpectOrdered(const RequestTrace& trace) {
  // The index walks over the questions, then over the progress records, and must stop on the last
  // one. For a question, a progress record and a reply it goes from 0 to 1 to 2, which is size -
  // 1. A question after progress, or anything after a final record, stops it too early. The check
  // for an empty list keeps size - 1 from wrapping.
  const std::vector<int32_t> reasons = trace.Reasons();
  ASSERT_FALSE(reasons.empty());
  size_t i = 0;
  while (i < reasons.size() && reasons[i] == PCS_REASON_PROXYAUTH) ++i;
  while (i < reasons.size() && reasons[i] == PCS_REASON_PROGRESS) ++i;
  ASSERT_EQ(i, reasons.size() - 1) << "records out of order";
  EXPECT_TRUE(reasons.back() == PCS_REASON_REPLY || reasons.back() == PCS_REASON_FAILURE);
}

class OutboundTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(scratch_.Path().empty()); }

  PCS_INITSTRUCT Settings(int32_t linkMode = PCS_LINK_LAN) {
    return testing::SettingsReportingTo(&defaults_, linkMode);
  }

  void Start(int32_t linkMode = PCS_LINK_LAN) {
    PCS_INITSTRUCT settings = Settings(linkMode);
    ASSERT_EQ(PCSStart(&settings), 1);
  }

  // Hands the request over; the worker's id, and the library owns it then.
  static uint32_t Submit(std::unique_ptr<CPCSRequest> request) {
    const uint32_t worker = PCSSubmit(request.get());
    // On 0 the request was not taken, so it stays with the unique_ptr and is destroyed on return.
    if (worker != 0) request.release();
    return worker;
  }

  static uint32_t SubmitTo(uint16_t port, RequestTrace* trace, const std::string& data = "hello",
                           const std::string& service = "Echo") {
    // Wrapped as a CountedRequest, so a test can wait on requestsDestroyed for the library to let
    // go of it.
    return Submit(Counted(NewRequest(kLoopback, port, service, data, trace)));
  }

  // Must come before folder_, which is built from its path; members are destroyed in reverse, so
  // folder_ goes first.
  testing::ScratchFolder scratch_;
  testing::TempFolderOverride folder_{scratch_.Path()};
  // Gets the records of requests that have no callback of their own.
  RequestTrace defaults_;
};

TEST_F(OutboundTest, RequestTravelsToTheServerAndItsReplyComesBackOnTheWorker) {
  Start();
  ScriptedServer server({.reply = Head200(5) + "olleh"});
  RequestTrace trace;
  const uint32_t worker = SubmitTo(server.Port(), &trace);
  ASSERT_NE(worker, 0u);
  ASSERT_TRUE(trace.WaitFinal());
  ExpectOrdered(trace);
  EXPECT_EQ(trace.Reasons().back(), PCS_REASON_REPLY);
  EXPECT_EQ(trace.ReplyBody(), "olleh");
  EXPECT_THAT(trace.Threads(), Each(worker));
  EXPECT_NE(worker, ThreadLib::CurrentId());

  ASSERT_TRUE(server.WaitForSessions(1));
  const std::string port = std::to_string(server.Port());
  EXPECT_EQ(server.Requests().at(0),
            "POST http://127.0.0.1:" + port + "/ HTTP/1.0\r\n" +
                Bytes("User-Agent: PCS/1.00\r\n"
                      "Content-Type: application/tagged-data\r\n"
                      "Content-Length: 82\r\n"
                      "\r\n"
                      "\x11\x00\x00\x00PCS_IsBehindProxy\x02\x00\x00\x00NO"
                      "\x0F\x00\x00\x00PCS_ServiceName\x04\x00\x00\x00"
                      "Echo"
                      "\x0F\x00\x00\x00PCS_ServiceData\x05\x00\x00\x00hello"));
  EXPECT_TRUE(testing::WaitUntil([] { return requestsDestroyed.load() == 1; }));
  EXPECT_TRUE(testing::WaitUntil([] { return QueryBusy() == 0; }));
  EXPECT_EQ(defaults_.Records().size(), 0u)
      << "a request with a callback never reaches the default";
}

// One reply from the server, and the one final record the request must end with.
struct FinalCase {
  const char* name;
  ReplyScript script;
  int32_t code;  // the failure code, or 1 for a reply
};

TEST_F(OutboundTest, EveryOutcomeOfTheExchangeEndsWithItsFinalRecord) {
  Start();
  const std::string body(30000, 'b');
  // A 500 is told apart by its reason phrase, and a 200 counts only with a PCS Server line and a
  // length. A length of 0 is still a reply, while a body that promises 20000 bytes and brings 7000
  // is a failure.
  const FinalCase cases[] = {
      {"small reply", {.reply = Head200(5) + "olleh"}, 1},
      {"spooled reply in pieces", {.reply = Head200(body.size()) + body, .pieceSize = 4000}, 1},
      {"empty reply", {.reply = Head200(0)}, 1},
      {"unknown service",
       {.reply = "HTTP/1.0 500 Bad_Plugin_Name\r\nServer: PCS/1.00\r\nContent-Length: 0\r\n\r\n"},
       PCS_ERR_BADPLUGIN},
      {"version refused",
       {.reply = "HTTP/1.0 500 Bad_Version\r\nServer: PCS/1.00\r\nContent-Length: 0\r\n\r\n"},
       PCS_ERR_BADVERSION},
      {"not a PCS server",
       {.reply = "HTTP/1.0 200 OK\r\nServer: Other/2\r\nContent-Length: 2\r\n\r\nhi"},
       PCS_ERR_BADVERSION},
      {"proxy question on a direct connection",
       {.reply = "HTTP/1.0 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\nnope"},
       PCS_ERR_PROXYAUTH},
      {"other status",
       {.reply = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
       PCS_ERR_FAILED},
      {"only a 100 line", {.reply = "HTTP/1.0 100 Continue\r\n\r\n"}, PCS_ERR_FAILED},
      {"garbage", {.reply = "garbage\r\n\r\n"}, PCS_ERR_FAILED},
      {"200 without a length",
       {.reply = "HTTP/1.0 200 OK\r\nServer: PCS/1.00\r\n\r\nxx"},
       PCS_ERR_FAILED},
      {"body that breaks off", {.reply = Head200(20000) + std::string(7000, 'x')}, PCS_ERR_FAILED},
      {"nothing at all", {.reply = ""}, PCS_ERR_FAILED},
  };
  int destroyed = 0;
  for (const FinalCase& c : cases) {
    ScriptedServer server(c.script);
    RequestTrace trace;
    ASSERT_NE(SubmitTo(server.Port(), &trace), 0u) << c.name;
    ASSERT_TRUE(trace.WaitFinal()) << c.name;
    ExpectOrdered(trace);
    EXPECT_EQ(trace.FailureCode(), c.code) << c.name;
    // Holds for the 407 case too: on a direct connection the host is not asked, and the request
    // just fails.
    EXPECT_EQ(trace.Count(PCS_REASON_PROXYAUTH), 0u) << c.name;
    if (c.code == 1) {
      // The expected length is what follows the empty line: the whole reply less the head and the
      // 4 bytes that end it, which leaves 5 for olleh.
      EXPECT_EQ(trace.ReplyBody().size(),
                c.script.reply.size() - c.script.reply.find("\r\n\r\n") - 4)
          << c.name;
    }
    ++destroyed;
    EXPECT_TRUE(testing::WaitUntil([&] { return requestsDestroyed.load() == destroyed; }))
        << c.name;
    EXPECT_TRUE(testing::WaitUntil([] { return QueryBusy() == 0; })) << c.name;
    // Counted again once the worker is done, so a second final record sent late would show.
    EXPECT_EQ(trace.Finals(), 1) << c.name;
  }
  EXPECT_THAT(testing::SpoolFilesIn(scratch_.Path()), ::testing::IsEmpty());
}

// Replies made to cost the client: each ends with its failure code by
// itself, holds no more than a few MiB of disk while it lasts, and leaves no
// file behind.
struct HostileCase {
  const char* name;
  ReplyScript script;
  int32_t code;
};

TEST_F(OutboundTest, HostileRepliesFailCheaplyAndLeaveNothing) {
  Start();
  const std::string ok = "HTTP/1.0 200 OK\r\nServer: PCS/1.00\r\n";
  std::string endless;
  while (endless.size() < (1 << 20)) endless += "X-More: " + std::string(2000, 'm') + "\r\n";
  std::string continues;
  while (continues.size() < (1 << 20)) continues += "HTTP/1.1 100 Continue\r\n";
  const HostileCase cases[] = {
      {"a promise of 2 GiB with 10 bytes sent",
       {.reply = Head200(2147483647) + "0123456789"},
       PCS_ERR_FAILED},
      {"header lines without end", {.reply = ok + endless}, PCS_ERR_FAILED},
      {"100 heads without end", {.reply = continues}, PCS_ERR_FAILED},
      {"two lengths",
       {.reply = ok + "Content-Length: 2\r\nContent-Length: 4\r\n\r\nhihi"},
       PCS_ERR_FAILED},
      {"chunked",
       {.reply = ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"},
       PCS_ERR_FAILED},
      {"a signed length", {.reply = ok + "Content-Length: +2\r\n\r\nhi"}, PCS_ERR_FAILED},
      {"a NUL after the protocol version",
       {.reply = Bytes("HTTP/1.0 200 OK\r\nServer: PCS/1.00\0junk\r\nContent-Length: 2\r\n\r\nhi")},
       PCS_ERR_FAILED},
  };
  constexpr long long kFewMiB = 4 << 20;
  int destroyed = requestsDestroyed.load();
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    RequestTrace trace;
    std::atomic<long long> mostHeld{0};
    trace.onProgress = [&](const PCS_PROGRESSFIELDS&) {
      const long long held = testing::SpoolDiskHeld(scratch_.Path());
      if (held > mostHeld.load()) mostHeld.store(held);
    };
    ASSERT_NE(SubmitTo(server.Port(), &trace), 0u);
    ASSERT_TRUE(trace.WaitFinal());
    EXPECT_EQ(trace.FailureCode(), c.code);
    EXPECT_LE(mostHeld.load(), kFewMiB);
    ++destroyed;
    EXPECT_TRUE(testing::WaitUntil([&] { return requestsDestroyed.load() == destroyed; }));
    EXPECT_THAT(testing::SpoolFilesIn(scratch_.Path()), ::testing::IsEmpty());
  }
}

// Behind a proxy (played by the scripted server) that asks for credentials.
class ProxiedOutboundTest : public OutboundTest {
 protected:
  void StartBehind(uint16_t proxyPort) {
    PCS_INITSTRUCT settings = Settings();
    settings.bBehindProxy = 1;
    settings.pszProxyHost = kLoopback;
    settings.nProxyPort = proxyPort;
    ASSERT_EQ(PCSStart(&settings), 1);
  }
};

// The host is asked as soon as the 407 head is in: the body it promises is
// neither waited for nor kept, and the proxy's connection is closed first.
TEST_F(ProxiedOutboundTest, A407IsAskedAboutAtOnceWithoutItsBody) {
  ScriptedServer proxy({.reply = "HTTP/1.0 407 Proxy Authentication Required\r\n"
                                 "Content-Length: 2147483647\r\n\r\n0123456789",
                        .holdOpen = true});
  StartBehind(proxy.Port());
  RequestTrace trace;
  bool closedBeforeTheQuestion = false;
  long long heldDuringTheQuestion = -1;
  trace.onCredentials = [&](PCS_PROXYAUTHFIELDS*) {
    closedBeforeTheQuestion = proxy.WaitForSessions(1, 2000);
    heldDuringTheQuestion = testing::SpoolDiskHeld(scratch_.Path());
  };
  ASSERT_NE(SubmitTo(4242, &trace), 0u);
  ASSERT_TRUE(trace.WaitFinal());
  EXPECT_EQ(trace.FailureCode(), PCS_ERR_PROXYAUTH);
  EXPECT_EQ(trace.Count(PCS_REASON_PROXYAUTH), 1u);
  EXPECT_EQ(trace.Count(PCS_REASON_PROGRESS), 0u);
  EXPECT_TRUE(closedBeforeTheQuestion);
  EXPECT_EQ(heldDuringTheQuestion, 0);
}

// A cancel while the host is being asked ends the request, whatever the host
// answers: no new attempt, no further question.
TEST_F(ProxiedOutboundTest, ACancelDuringTheQuestionEndsTheRequest) {
  ScriptedServer proxy(
      {.reply = "HTTP/1.0 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"});
  StartBehind(proxy.Port());
  RequestTrace trace;
  std::atomic<uint32_t> worker{0};
  trace.onCredentials = [&](PCS_PROXYAUTHFIELDS* question) {
    EXPECT_EQ(PCSCancel(worker.load()), 1);
    // The cancel is carried out on a thread of its own once it is delivered.
    platform::ThreadSleep(300);
    question->bRetry = 1;
  };
  const uint32_t id = SubmitTo(4242, &trace);
  ASSERT_NE(id, 0u);
  worker.store(id);
  ASSERT_TRUE(trace.WaitFinal());
  EXPECT_EQ(trace.FailureCode(), PCS_ERR_ABORTED);
  EXPECT_EQ(trace.Count(PCS_REASON_PROXYAUTH), 1u);
  EXPECT_EQ(proxy.Requests().size(), 1u) << "no new attempt after the cancel";
}

#if !defined(_WIN32)
// A body that does not fit on the disk fails the request, however much of it
// came: the socket never writes where the disk has no room (which would end
// the process with a signal), and the spool file goes.
TEST_F(OutboundTest, ABodyLargerThanTheDiskFailsCleanly) {
  // Before any thread starts, so that the workers see it.
  testing::SmallDisk disk(4 << 20);
  if (disk.Path().empty()) GTEST_SKIP() << disk.Error();
  testing::TempFolderOverride onDisk(disk.Path());
  Start();
  const std::string body(8 << 20, 'f');
  ScriptedServer server({.reply = Head200(body.size()) + body});
  RequestTrace trace;
  ASSERT_NE(SubmitTo(server.Port(), &trace), 0u);
  ASSERT_TRUE(trace.WaitFinal());
  EXPECT_EQ(trace.FailureCode(), PCS_ERR_FAILED);
  EXPECT_TRUE(testing::WaitUntil([] { return requestsDestroyed.load() == 1; }));
  EXPECT_THAT(testing::SpoolFilesIn(disk.Path()), ::testing::IsEmpty());
}
#endif

// A host callback that throws ends its worker at that record: the request gets
// no further record, everything the worker held is released, the exception is
// reported, and the library goes on serving.
TEST_F(OutboundTest, ACallbackThatThrowsEndsItsWorkerAndLeavesNothingBehind) {
#if !defined(_WIN32)
  testing::SyslogCatcher log;
  ASSERT_TRUE(log.Ready());
#endif
  Start();
  // Taken after Start, so the library's standing thread is in the baseline and only the workers
  // have to be gone at the end.
  const int threadsBefore = testing::SettledThreadCount();
  const int descriptorsBefore = testing::OpenDescriptorCount();
  const std::string body(30000, 's');
  const ReplyScript spooled = {.reply = Head200(body.size()) + body, .pieceSize = 4000};
  // The hook throws from the progress record or from the final one, with a reply held in memory, a
  // spooled one, or none.
  struct {
    const char* name;
    ReplyScript script;
    bool inProgress;  // else in the final record
  } cases[] = {
      {"reply record of a small reply", {.reply = Head200(5) + "olleh"}, false},
      {"reply record of a spooled reply", spooled, false},
      {"progress record", spooled, true},
      {"failure record", {.reply = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, false},
  };
  int destroyed = requestsDestroyed.load();
  for (const auto& c : cases) {
    ScriptedServer server(c.script);
    RequestTrace trace;
    if (c.inProgress) {
      trace.onProgress = [](const PCS_PROGRESSFIELDS&) { throw std::runtime_error("host"); };
    } else {
      trace.onFinal = [] { throw std::runtime_error("host"); };
    }
    ASSERT_NE(SubmitTo(server.Port(), &trace), 0u) << c.name;
    ++destroyed;
    // No final record will be noted, so WaitFinal would only time out; the request's destruction
    // shows that the worker has unwound.
    ASSERT_TRUE(testing::WaitUntil([&] { return requestsDestroyed.load() == destroyed; }))
        << c.name;
    EXPECT_TRUE(testing::WaitUntil([] { return QueryBusy() == 0; })) << c.name;
    // The trace notes a record after its hook ran: the throwing record and
    // anything after it are missing.
    EXPECT_EQ(trace.Finals(), 0) << c.name;
    // The two counts agree only when every record noted is a progress record, so nothing was
    // reported after the throw.
    EXPECT_EQ(trace.Count(PCS_REASON_PROGRESS), trace.Records().size()) << c.name;
    if (c.inProgress) {
      EXPECT_THAT(trace.Records(), ::testing::IsEmpty()) << c.name;
    }
#if !defined(_WIN32)
    // Taken once in each round, so every throwing callback must bring a log record of its own
    // within 5 seconds.
    const auto raw = log.Next(5000);
    ASSERT_TRUE(raw.has_value()) << c.name;
    const auto record = testing::ParseSyslogRecord(*raw);
    ASSERT_TRUE(record.has_value()) << *raw;
    EXPECT_THAT(record->text, ::testing::StartsWith("ThreadLib::Thread Exception::")) << c.name;
#endif
  }
  EXPECT_THAT(testing::SpoolFilesIn(scratch_.Path()), ::testing::IsEmpty());
  EXPECT_TRUE(testing::WaitForThreadCount(threadsBefore)) << "the workers are gone";
  EXPECT_TRUE(
      testing::WaitUntil([&] { return testing::OpenDescriptorCount() == descriptorsBefore; }));

  // An ordinary request after all the throws shows that new workers still start and deliver.
  ScriptedServer server({.reply = Head200(2) + "ok"});
  RequestTrace next;
  ASSERT_NE(SubmitTo(server.Port(), &next), 0u);
  ASSERT_TRUE(next.WaitFinal());
  EXPECT_EQ(next.ReplyBody(), "ok");
}

TEST_F(OutboundTest, RequestsThatCannotGoOutFailBeforeAnyConnection) {
  Start();
  ScriptedServer server({.reply = Head200(0)});
  // The requests start without a callback, because each round makes its own trace and sets it
  // below. A port of 70000 must be refused and not cut to 16 bits, which would give 4464.
  struct {
    const char* name;
    std::unique_ptr<CPCSRequest> request;
    int32_t code;
  } cases[] = {
      {"no host", NewRequest("", server.Port(), "Echo", "x", nullptr), PCS_ERR_BADREQUEST},
      {"length without data", NewRequest(kLoopback, server.Port(), "Echo", "x", nullptr),
       PCS_ERR_BADREQUEST},
      {"refused port", NewRequest(kLoopback, 1, "Echo", "x", nullptr), PCS_ERR_CONNECT},
      {"port beyond 16 bits", NewRequest(kLoopback, 70000, "Echo", "x", nullptr), PCS_ERR_CONNECT},
  };
  // Set to null right after the delete, because the request still owns the field and would free it
  // a second time. The second case keeps its length of 1 while its data is gone.
  delete[] cases[0].request->pszHost;
  cases[0].request->pszHost = nullptr;
  delete[] cases[1].request->pData;
  cases[1].request->pData = nullptr;
  for (auto& c : cases) {
    RequestTrace trace;
    c.request->pfnCallback = &RequestTrace::Callback;
    c.request->pUserData = &trace;
    // Even a request that cannot go out is accepted and gets a worker; the fault is told by the
    // failure record, not by the result of the submit.
    ASSERT_NE(Submit(std::move(c.request)), 0u) << c.name;
    ASSERT_TRUE(trace.WaitFinal()) << c.name;
    EXPECT_THAT(trace.Reasons(), ElementsAre(PCS_REASON_FAILURE)) << c.name;
    EXPECT_EQ(trace.FailureCode(), c.code) << c.name;
  }
  EXPECT_FALSE(server.WaitForSessions(1, 100)) << "nothing reached the server";
}

TEST_F(OutboundTest, RequestWithoutItsOwnCallbackReportsToTheDefaultOne) {
  Start();
  ScriptedServer server({.reply = Head200(2) + "ok"});
  RequestTrace own;
  auto request = NewRequest(kLoopback, server.Port(), "Echo", "x", &own);
  request->pfnCallback = nullptr;  // its own pUserData stays, and is replaced
  ASSERT_NE(Submit(std::move(request)), 0u);
  ASSERT_TRUE(defaults_.WaitFinal());
  EXPECT_EQ(defaults_.ReplyBody(), "ok");
  // The user data given with the default callback replaces the request's own, so the default
  // callback does not receive a pointer meant for another.
  for (const auto& record : defaults_.Records()) EXPECT_EQ(record.pUserData, &defaults_);
  EXPECT_TRUE(own.Records().empty());

  // No request at all can only come from a caller other than the client API.
  EXPECT_EQ(TheServiceManager().Outbound().ProcessRequest(nullptr, nullptr, nullptr), 0);
  // Waits for a failure by name, since defaults_ already holds a final record from the request
  // above and WaitFinal could return at once.
  ASSERT_TRUE(defaults_.WaitFor(PCS_REASON_FAILURE));
  EXPECT_EQ(defaults_.FailureCode(), PCS_ERR_BADREQUEST);
}

TEST_F(OutboundTest, BusyWhileARequestIsInFlight) {
  Start();
  EXPECT_EQ(QueryBusy(), 0);
  // The reply is held back for 5 seconds, so the worker is still busy when the query and the
  // cancel arrive.
  ScriptedServer server({.reply = Head200(2) + "ok", .pauses = {{0, 5000}}});
  RequestTrace trace;
  const uint32_t worker = SubmitTo(server.Port(), &trace);
  ASSERT_NE(worker, 0u);
  EXPECT_EQ(QueryBusy(), 1);
  EXPECT_EQ(PCSCancel(worker), 1);
  ASSERT_TRUE(trace.WaitFinal());
  EXPECT_EQ(trace.FailureCode(), PCS_ERR_ABORTED);
  // The worker counts as busy until it has ended, which may be a moment after its final record,
  // hence the polling.
  EXPECT_TRUE(testing::WaitUntil([] { return QueryBusy() == 0; }));
}

TEST_F(OutboundTest, CancelDuringAConnectThatNeverCompletesEndsAtOnce) {
  Start();
  ScriptedServer server(ScriptedServer::NeverAccepting{});
  ASSERT_NE(server.Port(), 0);
  RequestTrace trace;
  const uint32_t worker = SubmitTo(server.Port(), &trace);
  ASSERT_NE(worker, 0u);
  // No final record within 300 ms shows that the worker is still connecting, so the cancel really
  // meets a pending connect.
  EXPECT_FALSE(trace.WaitFinal(300)) << "the connect waits";
  EXPECT_EQ(PCSCancel(worker), 1);
  // Without the cancel the connect would wait its whole 30 seconds.
  ASSERT_TRUE(trace.WaitFinal(5000));
  EXPECT_THAT(trace.Reasons(), ElementsAre(PCS_REASON_FAILURE));
  EXPECT_EQ(trace.FailureCode(), PCS_ERR_ABORTED);
}

TEST_F(OutboundTest, CancelDuringTheBodyEndsTheRequestEvenAfterA200Head) {
  Start();
  const std::string body(40000, 'z');
  // The server sends 20000 of the 40000 bytes and then pauses for 20 seconds. Waiting for progress
  // puts the cancel in the middle of the body, and the 5 second limit below is shorter than the
  // pause, so only the cancel can end the request in time.
  ScriptedServer server({.reply = Head200(body.size()) + body, .pauses = {{20000, 20000}}});
  RequestTrace trace;
  const uint32_t worker = SubmitTo(server.Port(), &trace);
  ASSERT_NE(worker, 0u);
  ASSERT_TRUE(trace.WaitFor(PCS_REASON_PROGRESS));
  EXPECT_EQ(PCSCancel(worker), 1);
  ASSERT_TRUE(trace.WaitFinal(5000));
  ExpectOrdered(trace);
  EXPECT_EQ(trace.FailureCode(), PCS_ERR_ABORTED);
  EXPECT_TRUE(testing::WaitUntil([] { return QueryBusy() == 0; }));
  // The body was only partly received, and its spool file must be gone all the same.
  EXPECT_THAT(testing::SpoolFilesIn(scratch_.Path()), ::testing::IsEmpty());
}

TEST_F(OutboundTest, CancelOfNoWorkerIsDeliveredAndChangesNothing) {
  Start();
  // Held back for 300 ms, so the request is still under way when the two cancels are made.
  ScriptedServer server({.reply = Head200(2) + "ok", .pauses = {{0, 300}}});
  RequestTrace trace;
  const uint32_t worker = SubmitTo(server.Port(), &trace);
  ASSERT_NE(worker, 0u);
  // An id that matches no worker still answers 1, because the result tells only that the cancel
  // was delivered; id 0 is refused with 0.
  EXPECT_EQ(PCSCancel(worker + 100000), 1);
  EXPECT_EQ(PCSCancel(0), 0);
  ASSERT_TRUE(trace.WaitFinal());
  EXPECT_EQ(trace.ReplyBody(), "ok");
}

// A cancel that comes just after its request's final record, while the next
// request is in flight (on Linux most likely on the same kernel thread): it
// must end nothing, and the next request gets its reply.
TEST_F(OutboundTest, ALateCancelNeverEndsTheNextRequest) {
  Start();
  ScriptedServer server({.reply = Head200(2) + "ok", .pauses = {{0, 5}}});
  RequestTrace first;
  uint32_t previous = SubmitTo(server.Port(), &first);
  ASSERT_NE(previous, 0u);
  ASSERT_TRUE(first.WaitFinal());
  for (int round = 0; round < 100; ++round) {
    RequestTrace next;
    const uint32_t worker = SubmitTo(server.Port(), &next);
    ASSERT_NE(worker, 0u);
    EXPECT_NE(worker, previous) << "an ended worker's id was given again";
    EXPECT_EQ(PCSCancel(previous), 1);
    ASSERT_TRUE(next.WaitFinal());
    ASSERT_EQ(next.FailureCode(), 1) << "round " << round << ": ended by another's cancel";
    previous = worker;
  }
}

TEST_F(OutboundTest, ConnectThatNeverCompletesFailsAfterItsLimit) {
  Start();
  ScriptedServer server(ScriptedServer::NeverAccepting{});
  ASSERT_NE(server.Port(), 0);
  RequestTrace trace;
  const auto before = std::chrono::steady_clock::now();
  ASSERT_NE(SubmitTo(server.Port(), &trace), 0u);
  ASSERT_TRUE(trace.WaitFinal(40000));
  EXPECT_EQ(trace.FailureCode(), PCS_ERR_CONNECT);
  EXPECT_GE(std::chrono::steady_clock::now() - before,
            std::chrono::milliseconds(kDesignConnectLimitMs));
}

// A worker's record leaves the table when the worker ends, even with memory
// gone: left behind, it would name a thread id that another thread gets next.
// A submit hands its request to a worker from the submitting thread; one
// that runs out of memory or threads on the way must refuse it whole: 0, no
// record, the request still the caller's and nothing listed.
TEST_F(OutboundTest, ASubmitThatFindsNoResourcesReturnsZeroAndKeepsTheRequest) {
  Start();
  ScriptedServer server({.reply = Head200(2) + "ok"});
  std::vector<std::unique_ptr<RequestTrace>> refused;
  for (long skip = 0;; ++skip) {
    SCOPED_TRACE("allocation " + std::to_string(skip) + " of the submit fails");
    auto trace = std::make_unique<RequestTrace>();
    auto request = Counted(NewRequest(kLoopback, server.Port(), "Echo", "hello", trace.get()));
    const int destroyed = requestsDestroyed.load();
    FailAllocationAfter(skip);
    const uint32_t worker = PCSSubmit(request.get());
    const bool untouched = AllocationFailurePending();
    FailAllocationAfter(-1);
    if (worker != 0) {
      // A failure the submit could do without (the worker's name) is no refusal.
      request.release();
      ASSERT_TRUE(trace->WaitFinal());
      EXPECT_EQ(trace->ReplyBody(), "ok");
      // Its worker leaves the table just after the final record; the next
      // round must find the table empty of all but its own.
      ASSERT_TRUE(testing::WaitUntil([] { return TheServiceManager().Outbound().IsBusy() == 0; }));
      if (untouched) break;
      continue;
    }
    ASSERT_FALSE(untouched) << "refused with no failure";
    EXPECT_EQ(requestsDestroyed.load(), destroyed);
    EXPECT_EQ(TheServiceManager().Outbound().IsBusy(), 0);
    request.reset();  // still the caller's to destroy
    refused.push_back(std::move(trace));
    ASSERT_LT(skip, 200);
  }
  EXPECT_FALSE(refused.empty());
  for (const auto& trace : refused) EXPECT_THAT(trace->Records(), ::testing::IsEmpty());
  EXPECT_TRUE(testing::WaitUntil([] { return QueryBusy() == 0; }));
}

// Submits go to their workers past the front desk; the front desk still
// takes a request sent to it as a command.
TEST_F(OutboundTest, TheFrontDeskStillTakesARequestSentAsACommand) {
  Start();
  ScriptedServer server({.reply = Head200(2) + "ok"});
  RequestTrace trace;
  auto request = Counted(NewRequest(kLoopback, server.Port(), "Echo", "hello", &trace));
  ASSERT_NE(ThreadLib::Attach(), 0);
  const int32_t worker =
      TheServiceManager().Outbound().SendCommand(CMD_SERVICE, OP_SEND, request.get());
  ThreadLib::Detach();
  ASSERT_GT(worker, 0);
  request.release();
  ASSERT_TRUE(trace.WaitFinal());
  EXPECT_EQ(trace.ReplyBody(), "ok");
  EXPECT_EQ(trace.Finals(), 1);
}

TEST_F(OutboundTest, AWorkersRecordGoesWithoutMemory) {
  Start();
  NetOutboundService& outbound = TheServiceManager().Outbound();
  const uint32_t id = 0x7ffffff0;
  const uint32_t keyBytes = id;
  const ByteBuffer key(&keyBytes, sizeof keyBytes);
  SocketConnection* connection = nullptr;
  Semaphore* cancel = nullptr;
  ASSERT_EQ(outbound.RegisterWorker(id, &connection, &cancel), 1);
  ASSERT_EQ(outbound.FindConnection(id), connection);
  FailAllocationAfter(0);
  const int removed = outbound.Unregister(key);
  FailAllocationAfter(-1);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(outbound.FindConnection(id), nullptr);
  EXPECT_EQ(outbound.IsBusy(), 0);
}

// The host's new credentials after a proxy's question are copied for the
// retry and for later requests: with any of those copies lost, the request
// fails and no half pair goes out or stays in force.
TEST_F(OutboundTest, CredentialsGivenForARetryAreCopiedWholeOrTheRequestFails) {
  // A proxy that asks every time.
  ScriptedServer proxy(
      {.reply = "HTTP/1.0 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\nnope"});
  PCS_INITSTRUCT settings = Settings();
  settings.bBehindProxy = 1;
  settings.pszProxyHost = kLoopback;
  settings.nProxyPort = proxy.Port();
  ASSERT_EQ(PCSStart(&settings), 1);
  ServiceManager& manager = TheServiceManager();
  const ByteString oldUser("olduser");
  const ByteString oldPassword("oldpass");
  // olduser:oldpass and newuser:newpass.
  const std::string offered[] = {"Proxy-Authorization: Basic b2xkdXNlcjpvbGRwYXNz",
                                 "Proxy-Authorization: Basic bmV3dXNlcjpuZXdwYXNz"};
  size_t served = 0;
  for (long skip = 0;; ++skip) {
    ASSERT_EQ(manager.ReplaceProxyCredentials(oldUser, oldPassword), 1);
    RequestTrace trace;
    std::vector<std::string> asked;
    bool pending = false;
    trace.onCredentials = [&](PCS_PROXYAUTHFIELDS* question) {
      asked.push_back(std::string(question->szProxyUser) + ":" + question->szProxyPassword);
      if (asked.size() > 1) return;
      std::strcpy(question->szProxyUser, "newuser");
      std::strcpy(question->szProxyPassword, "newpass");
      question->bRetry = 1;
      FailAllocationAfter(skip);  // the worker's allocations from here on
    };
    trace.onFinal = [&] {
      pending = AllocationFailurePending();
      FailAllocationAfter(-1);
    };
    ASSERT_NE(SubmitTo(proxy.Port(), &trace), 0u) << "allocation " << skip;
    ASSERT_TRUE(trace.WaitFinal()) << "allocation " << skip;
    ByteString user;
    ByteString password;
    ASSERT_EQ(manager.ProxyCredentials(&user, &password), 1);
    const std::string kept = std::string(user.Text()) + ":" + password.Text();
    ASSERT_FALSE(asked.empty()) << "allocation " << skip;
    EXPECT_EQ(asked[0], "olduser:oldpass");
    if (kept == "olduser:oldpass") {
      EXPECT_EQ(trace.FailureCode(), PCS_ERR_FAILED) << "allocation " << skip;
      EXPECT_EQ(asked.size(), 1u) << "allocation " << skip;
    } else {
      EXPECT_EQ(kept, "newuser:newpass") << "allocation " << skip;
      for (size_t i = 1; i < asked.size(); ++i) {
        EXPECT_EQ(asked[i], "newuser:newpass") << "allocation " << skip;
      }
    }
    // Every request the proxy got offered a whole pair, old or new.
    const std::vector<std::string> requests = proxy.Requests();
    for (size_t i = served; i < requests.size(); ++i) {
      const size_t field = requests[i].find("Proxy-Authorization: ");
      if (field == std::string::npos) continue;
      const std::string line = requests[i].substr(field, requests[i].find("\r\n", field) - field);
      EXPECT_TRUE(line == offered[0] || line == offered[1])
          << "allocation " << skip << ": " << line;
    }
    served = requests.size();
    if (pending) break;
  }
}

// Workers are ended inside socket waits, which ThreadSanitizer cannot follow.
#if !defined(PCS_THREAD_SANITIZER)
TEST_F(OutboundTest, StopEndsEveryWorkerAndLeavesNothingBehind) {
  ScriptedServer never(ScriptedServer::NeverAccepting{});
  const std::string body(50000, 'q');
  ScriptedServer slow({.reply = Head200(body.size()) + body, .pauses = {{30000, 20000}}});
  const int threadsBefore = testing::SettledThreadCount();
  const int descriptorsBefore = testing::OpenDescriptorCount();
  Start();
  RequestTrace connecting;
  RequestTrace receiving;
  ASSERT_NE(SubmitTo(never.Port(), &connecting), 0u);
  ASSERT_NE(SubmitTo(slow.Port(), &receiving), 0u);
  ASSERT_TRUE(receiving.WaitFor(PCS_REASON_PROGRESS));
  const int descriptorsInFlight = testing::OpenDescriptorCount();

  ASSERT_NE(ThreadLib::Attach(), 0);
  EXPECT_EQ(TheServiceManager().Outbound().Stop(), 1);
  EXPECT_EQ(TheServiceManager().Outbound().SendCommand(CMD_SERVICE, OP_QUERY_BUSY), 0);
  ThreadLib::Detach();
  // Ended workers send no final record; what they held is released.
  EXPECT_EQ(connecting.Finals() + receiving.Finals(), 0);
  EXPECT_TRUE(testing::WaitUntil([] { return requestsDestroyed.load() == 2; }));
  EXPECT_TRUE(testing::WaitForThreadCount(threadsBefore)) << "the front desk and the workers";
  EXPECT_GT(descriptorsInFlight, descriptorsBefore);
  EXPECT_TRUE(
      testing::WaitUntil([&] { return testing::OpenDescriptorCount() == descriptorsBefore; }));
  EXPECT_THAT(testing::SpoolFilesIn(scratch_.Path()), ::testing::IsEmpty());
}
#endif

// A host that leaves while requests are in flight: the process's exit runs the
// library's static clean-up while its workers still run. It must neither crash
// nor hang, whether the host returns from the host thread or from a callback.
class ExitingHostTest : public OutboundTest {
 protected:
  void SetUp() override {
    OutboundTest::SetUp();
    // In this style the child runs the test program afresh instead of going on from a bare fork,
    // which would carry over only the calling thread and not those of the servers.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(ExitingHostTest, ExitWithRequestsInFlightIsClean) {
  ScriptedServer never(ScriptedServer::NeverAccepting{});
  const std::string body(50000, 'q');
  ScriptedServer slow({.reply = Head200(body.size()) + body, .pauses = {{30000, 20000}}});
  EXPECT_EXIT(
      {
        Start();
        // The traces outlive the exit: the workers may still report into them
        // while the exit destroys this test's static objects.
        static RequestTrace& connecting = *new RequestTrace;
        static RequestTrace& receiving = *new RequestTrace;
        SubmitTo(never.Port(), &connecting);
        SubmitTo(slow.Port(), &receiving);
        receiving.WaitFor(PCS_REASON_PROGRESS);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Here the exit is called on a worker thread, from its final record, while another worker waits in
// a connect and the host thread sleeps. Exit code 1 is reached only when that callback has not
// ended the process within 10 seconds.
TEST_F(ExitingHostTest, ExitFromInsideACallbackIsClean) {
  ScriptedServer server({.reply = Head200(2) + "ok"});
  ScriptedServer never(ScriptedServer::NeverAccepting{});
  EXPECT_EXIT(
      {
        Start();
        static RequestTrace waiting;
        static RequestTrace leaving;
        leaving.onFinal = [] { std::exit(0); };
        SubmitTo(never.Port(), &waiting);
        SubmitTo(server.Port(), &leaving);
        platform::ThreadSleep(10000);
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A host that ends at once, by _Exit or by a signal, while its replies are
// being spooled: the system's clean-up of the process alone must take the
// spool files with it.
TEST_F(ExitingHostTest, SpoolFilesGoWithTheProcessHoweverItEnds) {
  // The child process runs this test again from its start: it is told the
  // parent's folder to spool into, so that the parent can look at it.
  constexpr char kFolderVariable[] = "PCS_TEST_SPOOL_FOLDER";
  constexpr int kNothingSpooled = 42;
  const char* given = std::getenv(kFolderVariable);
  const std::string folder = given != nullptr ? given : scratch_.Path();
  if (given == nullptr) testing::SetEnvironment(kFolderVariable, folder.c_str());
  const std::string body(50000, 's');
  // A server serves one connection at a time: one for each reply in flight.
  std::vector<std::unique_ptr<ScriptedServer>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<ScriptedServer>(
        ReplyScript{.reply = Head200(body.size()) + body, .pauses = {{30000, 20000}}}));
  }
  for (const bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "a signal" : "_Exit");
    EXPECT_EXIT(
        {
          // Nothing of the child's own is left behind either.
          std::filesystem::remove_all(scratch_.Path());
          testing::TempFolderOverride parents(folder);
          Start();
          static RequestTrace traces[3];
          for (size_t i = 0; i < slow.size(); ++i) SubmitTo(slow[i]->Port(), &traces[i]);
          for (RequestTrace& trace : traces) {
            // Without replies in flight the test would prove nothing.
            if (!trace.WaitFor(PCS_REASON_PROGRESS)) std::_Exit(kNothingSpooled);
          }
          if (bySignal) std::abort();
          std::_Exit(0);
        },
        [](int status) { return status != kNothingSpooled && status != (kNothingSpooled << 8); },
        "");
    EXPECT_TRUE(testing::WaitUntil([&] { return testing::SpoolFilesIn(folder).empty(); }))
        << testing::SpoolFilesIn(folder).size() << " spool files left";
  }
  if (given == nullptr) testing::UnsetEnvironment(kFolderVariable);
}

}  // namespace
}  // namespace pcs

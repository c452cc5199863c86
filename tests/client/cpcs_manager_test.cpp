#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pcs/client/pcs_trace.h"
#include "pcs/client/service_manager.h"
#include "pcs/common/allocation.h"
#include "pcs/pcs_client.h"
#include "pcs/platform/debug_output.h"
#include "pcs/platform/module_instance.h"
#include "tests/support/scripted_server.h"

// The host's side of the library, with the real library behind it: requests
// go to a scripted PCS server on loopback. Every test runs in a process of
// its own, so each starts the library afresh.
namespace {

using pcs::testing::Head200;
using pcs::testing::ScriptedServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Guards the vector behind traced, since library threads may trace while a test reads.
std::mutex traceLock;
std::vector<std::string>* traced = nullptr;
void CaptureTrace(const char* text) {
  std::lock_guard<std::mutex> hold(traceLock);
  traced->push_back(text);
}

// A host whose handlers may run on several library threads at once.
class TestHost : public IPCSHost {
 public:
  explicit TestHost(CPCSManager* manager) : manager_(manager) {}
  const char* GetServer() override { return server.c_str(); }
  const char* GetServiceName() override { return service.c_str(); }
  uint32_t GetServerPort() override { return port; }
  CPCSManager* GetPCSManager() override { return manager_; }
  void OnPCSReply(PCS_CALLBACKSTRUCT* record) override {
    std::lock_guard<std::mutex> hold(lock_);
    replies.push_back(record);
    // A reply without data adds an empty string, so bodies and replies keep the same length and
    // order.
    if (record->reply.pData != nullptr) {
      bodies.emplace_back(reinterpret_cast<const char*>(record->reply.pData),
                          record->reply.nDataLen);
    } else {
      bodies.emplace_back();
    }
    changed_.notify_all();
  }
  void OnPCSFailure() override {
    std::lock_guard<std::mutex> hold(lock_);
    ++failures;
    changed_.notify_all();
  }

  // Waits until `count` replies and failures have come in all.
  bool WaitOutcomes(size_t count) {
    // Replies and failures count together, so one of each satisfies a count of 2; the answer is
    // false after 10 seconds without enough.
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] {
      return replies.size() + static_cast<size_t>(failures) >= count;
    });
  }

  std::string server = "127.0.0.1";
  std::string service = "Echo";
  uint32_t port = 9;
  std::vector<PCS_CALLBACKSTRUCT*> replies;  // valid only while the callback ran
  std::vector<std::string> bodies;
  int failures = 0;

 private:
  CPCSManager* manager_;
  std::mutex lock_;
  std::condition_variable changed_;
};

// The body of the request the client API builds for the service and text.
std::string EchoBody(const std::string& service, const std::string& text) {
  // The length is given because the text holds NUL bytes: 4 + 17 + 4 + 2 + 4 + 15 = 46. The text
  // ends after a name, so the service's length and bytes must follow.
  std::string body(
      "\x11\x00\x00\x00PCS_IsBehindProxy\x02\x00\x00\x00NO\x0F\x00\x00\x00PCS_ServiceName", 46);
  const auto field = [&body](const std::string& value) {
    const auto n = static_cast<uint32_t>(value.size());
    body.append(reinterpret_cast<const char*>(&n), 4);
    body += value;
  };
  field(service);
  body.append("\x0F\x00\x00\x00PCS_ServiceData", 19);
  field(text);
  return body;
}

// The body of what a server got, after the empty line.
std::string BodyOf(const std::string& request) {
  const size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The target is set before the sink goes in, and TearDown takes the sink out before clearing
    // the target, because CaptureTrace writes through the pointer without a null test.
    traced = &trace_;
    previousSink_ = pcs::platform::SetDebugOutputSink(&CaptureTrace);
  }
  void TearDown() override {
    pcs::platform::SetDebugOutputSink(previousSink_);
    traced = nullptr;
  }

  PCS_CALLBACKSTRUCT Record(int32_t reason, void* userData) {
    PCS_CALLBACKSTRUCT record;
    // Zeroes the variants too, so pointers start null and bRetry starts at 0, which the dispatch
    // test relies on.
    std::memset(&record, 0, sizeof record);
    record.nReason = reason;
    record.pUserData = userData;
    return record;
  }

  // Copies under the lock for tests whose library threads may be tracing; tests that trace on
  // their own thread read trace_ directly.
  std::vector<std::string> Trace() {
    std::lock_guard<std::mutex> hold(traceLock);
    return trace_;
  }

  std::vector<std::string> trace_;
  pcs::platform::DebugOutputSink previousSink_ = nullptr;
  CPCSManager manager_;
  TestHost host_{&manager_};
};

TEST_F(ManagerTest, InitStartsOnAPermanentNetworkWithTheDispatcher) {
  EXPECT_EQ(manager_.PCS_Init(&host_), 1);
  const PCS_INITSTRUCT& s = pcs::TheServiceManager().Settings();
  EXPECT_EQ(s.nReserved, 0);
  EXPECT_EQ(s.hInstance, pcs::platform::ModuleInstance());
  EXPECT_NE(s.hInstance, nullptr);
  EXPECT_EQ(s.nLinkMode, PCS_LINK_LAN);
  EXPECT_EQ(s.pfnCallback, &CPCSManager::DispatchCallback);
  // The host is not in the settings: the dispatcher finds it in each record's pUserData.
  EXPECT_EQ(s.pUserData, nullptr);
  EXPECT_EQ(s.bBehindProxy, 0);
  EXPECT_EQ(s.pszProxyHost, nullptr);
  EXPECT_EQ(s.nProxyPort, 80u);
  EXPECT_EQ(s.pszProxyUser, nullptr);
  EXPECT_EQ(s.pszProxyPassword, nullptr);
  EXPECT_EQ(pcs::TheServiceManager().Connected(), 1);
  EXPECT_THAT(Trace(), ElementsAre("PCS_Init: success\n"));
}

TEST_F(ManagerTest, InitThatFailsTracesTheResultAndLaterSendsFail) {
  ScriptedServer server({.reply = Head200(2) + "ok"});
  host_.port = server.Port();
  pcs::FailAllocationAfter(0);  // the thread library cannot be made
  EXPECT_EQ(manager_.PCS_Init(&host_), 0);
  // Allocation works again from here, so the send fails because of the failed start and not for
  // lack of memory.
  pcs::FailAllocationAfter(-1);
  EXPECT_EQ(manager_.PCS_Send("hello"), -1);
  EXPECT_THAT(Trace(), ElementsAre("PCS_Init: failed 0\n", "PCS_Send: failed\n"));
  EXPECT_FALSE(server.WaitForSessions(1, 100));
  EXPECT_THAT(host_.replies, IsEmpty());
  EXPECT_EQ(host_.failures, 0);
}

TEST_F(ManagerTest, SendCarriesWhatTheHostGaveAtTheTimeOfTheCall) {
  ScriptedServer server({.reply = Head200(5) + "olleh"});
  host_.port = server.Port();
  ASSERT_EQ(manager_.PCS_Init(&host_), 1);
  auto text = std::make_unique<std::string>("hello");
  EXPECT_EQ(manager_.PCS_Send(text->c_str()), 0);
  // The host may change or free everything at once.
  text->assign("XXXXX");
  text.reset();
  // Changed after the call, so a request that read the host late would carry this name instead of
  // Echo.
  host_.service = "changed";

  ASSERT_TRUE(host_.WaitOutcomes(1));
  EXPECT_THAT(host_.bodies, ElementsAre("olleh"));
  ASSERT_TRUE(server.WaitForSessions(1));
  const std::string request = server.Requests().at(0);
  EXPECT_EQ(request.rfind("POST http://127.0.0.1:" + std::to_string(server.Port()) + "/ ", 0), 0u)
      << request;
  EXPECT_EQ(BodyOf(request), EchoBody("Echo", "hello"));
  EXPECT_THAT(Trace(), ElementsAre("PCS_Init: success\n"));
}

TEST_F(ManagerTest, EmptyOrNullTextSendsAnEmptyBody) {
  ScriptedServer server({.reply = Head200(0)});
  host_.port = server.Port();
  ASSERT_EQ(manager_.PCS_Init(&host_), 1);
  // The cast gives both elements the type const char*, without which the list's type could not be
  // deduced.
  for (const char* text : {"", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(manager_.PCS_Send(text), 0);
  }
  ASSERT_TRUE(host_.WaitOutcomes(2));
  ASSERT_TRUE(server.WaitForSessions(2));
  for (const std::string& request : server.Requests()) {
    EXPECT_EQ(BodyOf(request), EchoBody("Echo", ""));
  }
  EXPECT_EQ(host_.failures, 0);
}

TEST_F(ManagerTest, SendWhoseCopyCannotBeMadeIsRefused) {
  ScriptedServer server({.reply = Head200(0)});
  host_.port = server.Port();
  ASSERT_EQ(manager_.PCS_Init(&host_), 1);
  // With skip 0 the first allocation fails, with skip 3 the fourth; each time PCS_Send must give
  // up the request and answer -1.
  for (long skip = 0; skip < 4; ++skip) {  // the request, then each of its three copies
    pcs::FailAllocationAfter(skip);
    EXPECT_EQ(manager_.PCS_Send("hello"), -1) << skip;
    pcs::FailAllocationAfter(-1);
  }
  EXPECT_FALSE(server.WaitForSessions(1, 100)) << "nothing was sent";
  // A refused send is told by its result and a trace line, not by OnPCSFailure.
  EXPECT_EQ(host_.failures, 0);
  EXPECT_THAT(Trace(),
              ElementsAre("PCS_Init: success\n", "PCS_Send: failed\n", "PCS_Send: failed\n",
                          "PCS_Send: failed\n", "PCS_Send: failed\n"));
}

TEST_F(ManagerTest, SecondInitKeepsTheLibraryAndMovesNewRequestsToTheNewHost) {
  // The two replies differ, so the body alone shows which server, and thus which host's port, the
  // request used.
  ScriptedServer first({.reply = Head200(1) + "1"});
  ScriptedServer second({.reply = Head200(1) + "2"});
  host_.port = first.Port();
  ASSERT_EQ(manager_.PCS_Init(&host_), 1);
  TestHost other(&manager_);
  other.port = second.Port();
  EXPECT_EQ(manager_.PCS_Init(&other), 1);
  EXPECT_EQ(pcs::TheServiceManager().Settings().pfnCallback, &CPCSManager::DispatchCallback);
  EXPECT_EQ(manager_.PCS_Send("x"), 0);
  ASSERT_TRUE(other.WaitOutcomes(1));
  EXPECT_THAT(other.bodies, ElementsAre("2"));
  EXPECT_THAT(host_.bodies, IsEmpty());
  EXPECT_FALSE(first.WaitForSessions(1, 100));
}

TEST_F(ManagerTest, DispatchRoutesByReason) {
  // Reasons given here as bare numbers are traced and reach no host method; progress, link and
  // credentials records are dropped silently.
  const struct {
    int32_t reason;
    int replies;
    int failures;
    const char* trace;
  } cases[] = {
      {PCS_REASON_FAILURE, 0, 1, nullptr},   {PCS_REASON_PROGRESS, 0, 0, nullptr},
      {PCS_REASON_REPLY, 1, 0, nullptr},     {PCS_REASON_LINK, 0, 0, nullptr},
      {PCS_REASON_PROXYAUTH, 0, 0, nullptr}, {7, 0, 0, "pcbs->nReason: 7\n"},
      {-1, 0, 0, "pcbs->nReason: -1\n"},     {5, 0, 0, "pcbs->nReason: 5\n"},
  };
  for (const auto& c : cases) {
    TestHost host(&manager_);
    trace_.clear();
    PCS_CALLBACKSTRUCT record = Record(c.reason, &host);
    if (c.reason == PCS_REASON_FAILURE) record.failure.nResult = PCS_ERR_BADPLUGIN;
    CPCSManager::DispatchCallback(&record);
    EXPECT_EQ(static_cast<int>(host.replies.size()), c.replies) << c.reason;
    if (c.replies == 1) {
      EXPECT_EQ(host.replies[0], &record) << "the same record, not a copy";
    }
    EXPECT_EQ(host.failures, c.failures) << c.reason;
    if (c.trace != nullptr) {
      EXPECT_THAT(trace_, ElementsAre(c.trace));
    } else {
      EXPECT_THAT(trace_, IsEmpty()) << c.reason;
    }
    if (c.reason == PCS_REASON_PROXYAUTH) {
      // Still 0, so a credentials question that comes this way is answered with no retry.
      EXPECT_EQ(record.proxyAuth.bRetry, 0);
    }

    // Without pUserData nothing happens at all, whatever the reason.
    trace_.clear();
    PCS_CALLBACKSTRUCT orphan = Record(c.reason, nullptr);
    CPCSManager::DispatchCallback(&orphan);
    EXPECT_THAT(trace_, IsEmpty()) << c.reason;
    EXPECT_EQ(static_cast<int>(host.replies.size()), c.replies);
    EXPECT_EQ(host.failures, c.failures);
  }
  // A null record must be ignored as well; reaching the end of the test is the check.
  CPCSManager::DispatchCallback(nullptr);
}

TEST_F(ManagerTest, TraceIsCutToItsBuffer) {
  // Longer than the trace buffer, whose last place goes to the ending NUL, so one character less
  // than its size remains.
  const std::string longText(5000, 'x');
  pcs::PCSTrace("%s", longText.c_str());
  ASSERT_EQ(trace_.size(), 1u);
  EXPECT_EQ(trace_[0], std::string(pcs::kTraceBufferSize - 1, 'x'));
}

TEST(CallbackRecord, VariantsLieAfterTheCommonFieldsInTheirOrder) {
  PCS_CALLBACKSTRUCT r{};
  const auto at = [&r](const void* field) {
    return static_cast<size_t>(static_cast<const char*>(field) - reinterpret_cast<const char*>(&r));
  };
  const size_t variants = at(&r.failure);
  // At least, not exactly, because of alignment: on a 64-bit machine 4 + 8 = 12 bytes of common
  // fields are followed by variants at 16.
  EXPECT_GE(variants, sizeof(int32_t) + sizeof(void*));
  EXPECT_EQ(at(&r.progress.nResult), variants);
  EXPECT_LT(at(&r.progress.nPhase), at(&r.progress.pData));
  EXPECT_LT(at(&r.progress.pData), at(&r.progress.nDone));
  EXPECT_LT(at(&r.progress.nDone), at(&r.progress.nTotal));
  EXPECT_LT(at(&r.reply.pData), at(&r.reply.nDataLen));
  EXPECT_EQ(at(&r.proxyAuth.szProxyUser), variants);
  // Each text field takes 256 bytes, so with the variants at 16 the password lies at 272 and
  // bRetry at 528.
  EXPECT_EQ(at(&r.proxyAuth.szProxyPassword), variants + 256);
  EXPECT_EQ(at(&r.proxyAuth.bRetry), variants + 512);
}

}  // namespace

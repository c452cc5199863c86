#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pcs/client/pcs_client.h"
#include "pcs/client/pcs_trace.h"
#include "pcs/common/allocation.h"
#include "pcs/platform/debug_output.h"
#include "pcs/platform/module_instance.h"

// The library entries stand in here for the service manager: they record
// what the manager hands over and answer as a test chooses.
namespace {

struct EntryDouble {
  int startResult = 1;
  uint32_t submitResult = 4242;
  std::vector<PCS_INITSTRUCT> starts;
  std::unique_ptr<CPCSRequest> taken;  // a request the library accepted
  int submits = 0;
};
EntryDouble* entries = nullptr;

}  // namespace

int PCSStart(PCS_INITSTRUCT* settings) {
  if (settings == nullptr) return 0;
  entries->starts.push_back(*settings);
  return entries->startResult;
}

uint32_t PCSSubmit(CPCSRequest* request) {
  ++entries->submits;
  if (request == nullptr || entries->submitResult == 0) return 0;
  entries->taken.reset(request);
  return entries->submitResult;
}

int PCSCancel(uint32_t workerThreadId) { return workerThreadId != 0 ? 1 : 0; }

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string>* traced = nullptr;
void CaptureTrace(const char* text) { traced->push_back(text); }

class TestHost : public IPCSHost {
 public:
  explicit TestHost(CPCSManager* manager) : manager_(manager) {}
  const char* GetServer() override { return server.c_str(); }
  const char* GetServiceName() override { return service.c_str(); }
  uint32_t GetServerPort() override { return port; }
  CPCSManager* GetPCSManager() override { return manager_; }
  void OnPCSReply(PCS_CALLBACKSTRUCT* record) override { replies.push_back(record); }
  void OnPCSFailure() override { ++failures; }

  std::string server = "192.0.2.10";
  std::string service = "Echo";
  uint32_t port = 8080;
  std::vector<PCS_CALLBACKSTRUCT*> replies;
  int failures = 0;

 private:
  CPCSManager* manager_;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    entries = &double_;
    traced = &trace_;
    previousSink_ = pcs::platform::SetDebugOutputSink(&CaptureTrace);
  }
  void TearDown() override {
    pcs::platform::SetDebugOutputSink(previousSink_);
    entries = nullptr;
    traced = nullptr;
  }

  PCS_CALLBACKSTRUCT Record(int32_t reason, void* userData) {
    PCS_CALLBACKSTRUCT record;
    std::memset(&record, 0, sizeof record);
    record.nReason = reason;
    record.pUserData = userData;
    return record;
  }

  EntryDouble double_;
  std::vector<std::string> trace_;
  pcs::platform::DebugOutputSink previousSink_ = nullptr;
  CPCSManager manager_;
  TestHost host_{&manager_};
};

TEST_F(ManagerTest, InitStartsOnAPermanentNetworkWithTheDispatcher) {
  EXPECT_EQ(manager_.PCS_Init(&host_), 1);
  ASSERT_EQ(double_.starts.size(), 1u);
  const PCS_INITSTRUCT& s = double_.starts[0];
  EXPECT_EQ(s.nReserved, 0);
  EXPECT_EQ(s.hInstance, pcs::platform::ModuleInstance());
  EXPECT_NE(s.hInstance, nullptr);
  EXPECT_EQ(s.nLinkMode, PCS_LINK_LAN);
  EXPECT_EQ(s.pfnCallback, &CPCSManager::DispatchCallback);
  EXPECT_EQ(s.pUserData, nullptr);
  EXPECT_EQ(s.bBehindProxy, 0);
  EXPECT_EQ(s.pszProxyHost, nullptr);
  EXPECT_EQ(s.nProxyPort, 80u);
  EXPECT_EQ(s.pszProxyUser, nullptr);
  EXPECT_EQ(s.pszProxyPassword, nullptr);
  EXPECT_THAT(trace_, ElementsAre("PCS_Init: success\n"));
}

TEST_F(ManagerTest, InitThatFailsTracesTheResultAndLaterSendsFail) {
  double_.startResult = 0;
  double_.submitResult = 0;
  EXPECT_EQ(manager_.PCS_Init(&host_), 0);
  EXPECT_EQ(manager_.PCS_Send("hello"), -1);
  EXPECT_THAT(trace_, ElementsAre("PCS_Init: failed 0\n", "PCS_Send: failed\n"));
  EXPECT_THAT(host_.replies, IsEmpty());
  EXPECT_EQ(host_.failures, 0);
}

TEST_F(ManagerTest, SendCopiesEverythingTheHostGave) {
  manager_.PCS_Init(&host_);
  auto text = std::make_unique<std::string>("hello");
  EXPECT_EQ(manager_.PCS_Send(text->c_str()), 0);
  // The host may change or free everything at once.
  text->assign("XXXXX");
  text.reset();
  host_.server = "changed";
  host_.service = "changed";

  ASSERT_NE(double_.taken, nullptr);
  const CPCSRequest& r = *double_.taken;
  EXPECT_STREQ(r.pszHost, "192.0.2.10");
  EXPECT_STREQ(r.pszServiceName, "Echo");
  EXPECT_EQ(r.nPort, 8080u);
  EXPECT_EQ(r.nDataLen, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.pData), 6), std::string("hello\0", 6));
  EXPECT_EQ(r.pfnCallback, &CPCSManager::DispatchCallback);
  EXPECT_EQ(r.pUserData, &host_);
  EXPECT_THAT(trace_, ElementsAre("PCS_Init: success\n"));
}

TEST_F(ManagerTest, EmptyOrNullTextSendsAnEmptyBody) {
  manager_.PCS_Init(&host_);
  for (const char* text : {"", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(manager_.PCS_Send(text), 0);
    ASSERT_NE(double_.taken, nullptr);
    EXPECT_EQ(double_.taken->nDataLen, 0u);
    ASSERT_NE(double_.taken->pData, nullptr);
    EXPECT_EQ(double_.taken->pData[0], 0);
  }
  EXPECT_EQ(double_.submits, 2);
}

TEST_F(ManagerTest, RefusedSendDestroysTheRequestAndTraces) {
  manager_.PCS_Init(&host_);
  double_.submitResult = 0;
  EXPECT_EQ(manager_.PCS_Send("hello"), -1);
  EXPECT_EQ(double_.taken, nullptr);  // freed once by the manager (the sanitizers watch)
  EXPECT_THAT(trace_, ElementsAre("PCS_Init: success\n", "PCS_Send: failed\n"));
}

TEST_F(ManagerTest, SendWhoseCopyCannotBeMadeIsRefused) {
  manager_.PCS_Init(&host_);
  for (long skip = 0; skip < 4; ++skip) {  // the request, then each of its three copies
    pcs::FailAllocationAfter(skip);
    EXPECT_EQ(manager_.PCS_Send("hello"), -1) << skip;
    pcs::FailAllocationAfter(-1);
  }
  EXPECT_EQ(double_.submits, 0);
}

TEST_F(ManagerTest, SecondInitKeepsTheLibraryAndMovesNewRequestsToTheNewHost) {
  manager_.PCS_Init(&host_);
  TestHost second(&manager_);
  second.server = "second";
  EXPECT_EQ(manager_.PCS_Init(&second), 1);
  manager_.PCS_Send("x");
  ASSERT_NE(double_.taken, nullptr);
  EXPECT_EQ(double_.taken->pUserData, &second);
  EXPECT_STREQ(double_.taken->pszHost, "second");
}

TEST_F(ManagerTest, DispatchRoutesByReason) {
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
  CPCSManager::DispatchCallback(nullptr);
}

TEST_F(ManagerTest, TraceIsCutToItsBuffer) {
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
  EXPECT_GE(variants, sizeof(int32_t) + sizeof(void*));
  EXPECT_EQ(at(&r.progress.nResult), variants);
  EXPECT_LT(at(&r.progress.nPhase), at(&r.progress.pData));
  EXPECT_LT(at(&r.progress.pData), at(&r.progress.nDone));
  EXPECT_LT(at(&r.progress.nDone), at(&r.progress.nTotal));
  EXPECT_LT(at(&r.reply.pData), at(&r.reply.nDataLen));
  EXPECT_EQ(at(&r.proxyAuth.szProxyUser), variants);
  EXPECT_EQ(at(&r.proxyAuth.szProxyPassword), variants + 256);
  EXPECT_EQ(at(&r.proxyAuth.bRetry), variants + 512);
}

}  // namespace

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pcs/client/net_outbound_service.h"
#include "pcs/client/service_manager.h"
#include "pcs/pcs.h"
#include "pcs/platform/open_file_limit.h"
#include "pcs/platform/thread.h"
#include "pcs/threads/thread_lib.h"
#include "tests/support/request_trace.h"
#include "tests/support/resource_census.h"
#include "tests/support/thread_census.h"
#include "tests/support/wait_until.h"
#include "tools/server/reference_server.h"

// Many requests at once against the reference server on loopback: each must
// end with exactly one final record, and the library must give back every
// thread and descriptor afterwards, also when cancels come at random moments.
namespace pcs {
namespace {

using testing::NewRequest;
using testing::RequestTrace;

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::RaiseOpenFileLimit();
    threadsBefore_ = testing::SettledThreadCount();
    descriptorsBefore_ = testing::OpenDescriptorCount();
    PCS_INITSTRUCT settings = testing::SettingsReportingTo(nullptr);
    ASSERT_EQ(PCSStart(&settings), 1);
  }

  // The Slow service sends its reply 512 bytes at a time, pauseMs apart.
  void StartServer(int32_t pauseMs) {
    tools::ReferenceServerOptions options;
    options.threads = 4;
    options.slowPieceBytes = 512;
    options.slowPauseMs = pauseMs;
    ASSERT_EQ(server_.Start(options), 1) << server_.Error();
  }

  // Submits `count` Slow requests for `bytes` bytes from `submitters` host
  // threads at once; their workers' ids in order.
  std::vector<uint32_t> SubmitAll(std::vector<RequestTrace>* traces, const std::string& bytes,
                                  int submitters = 8) {
    std::vector<uint32_t> workers(traces->size(), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < submitters; ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = static_cast<size_t>(t); i < traces->size();
             i += static_cast<size_t>(submitters)) {
          auto request = NewRequest("127.0.0.1", server_.Port(), "Slow", bytes, &(*traces)[i]);
          workers[i] = PCSSubmit(request.get());
          if (workers[i] != 0) request.release();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    return workers;
  }

  void ExpectEverythingGivenBack() {
    EXPECT_TRUE(testing::WaitUntil([] { return TheServiceManager().Outbound().IsBusy() == 0; }));
    server_.Stop();
    // The front desk stays; every worker is gone.
    EXPECT_TRUE(testing::WaitForThreadCount(threadsBefore_ + 1, 20000));
    EXPECT_TRUE(testing::WaitUntil([&] {
      return testing::OpenDescriptorCount() == descriptorsBefore_;
    })) << testing::OpenDescriptorCount()
        << " descriptors, " << descriptorsBefore_ << " before";
    EXPECT_THAT(testing::SpoolFilesIn(scratch_.Path()), ::testing::IsEmpty());
  }

  testing::ScratchFolder scratch_;
  testing::TempFolderOverride folder_{scratch_.Path()};
  tools::ReferenceServer server_;
  int threadsBefore_ = 0;
  int descriptorsBefore_ = 0;
};

TEST_F(LoadTest, ThousandRequestsInFlightAtOnceEachEndOnce) {
  constexpr size_t kRequests = 1000;
  // Two pieces far enough apart that all of them are in flight together, even
  // in the slowest builds (sanitizers, or 32-bit Windows under Wine on a busy
  // machine).
  StartServer(15000);
  std::vector<RequestTrace> traces(kRequests);
  const std::vector<uint32_t> workers = SubmitAll(&traces, "1024");
  for (size_t i = 0; i < kRequests; ++i) ASSERT_NE(workers[i], 0u) << i;
  size_t most = 0;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        most = std::max(most, static_cast<size_t>(server_.OpenConnections()));
        return most >= kRequests;
      },
      20000))
      << most << " connections held at most";
  for (size_t i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(traces[i].WaitFinal(60000)) << i;
    EXPECT_EQ(traces[i].ReplyBody().size(), 1024u) << i;
  }
  for (const RequestTrace& trace : traces) EXPECT_EQ(trace.Finals(), 1);
  ExpectEverythingGivenBack();
}

TEST_F(LoadTest, CancelsAtRandomMomentsStillEndEveryRequestOnce) {
  constexpr size_t kRequests = 300;
  std::vector<RequestTrace> traces(kRequests);
  std::mt19937 random(20261218);
  std::vector<uint32_t> delaysMs(kRequests);
  for (uint32_t& delay : delaysMs) delay = static_cast<uint32_t>(random() % 400);
  StartServer(50);
  const std::vector<uint32_t> workers = SubmitAll(&traces, "4096");
  std::vector<std::thread> cancellers;
  for (int t = 0; t < 4; ++t) {
    cancellers.emplace_back([&, t] {
      for (size_t i = static_cast<size_t>(t); i < kRequests; i += 4) {
        platform::ThreadSleep(delaysMs[i] / 8);
        EXPECT_EQ(PCSCancel(workers[i]), workers[i] != 0 ? 1 : 0);
        // A second cancel of the same request, or of one that has ended.
        if (i % 7 == 0) PCSCancel(workers[i]);
      }
    });
  }
  for (auto& thread : cancellers) thread.join();
  for (size_t i = 0; i < kRequests; ++i) {
    if (workers[i] == 0) continue;
    ASSERT_TRUE(traces[i].WaitFinal(60000)) << i;
    const int32_t code = traces[i].FailureCode();
    EXPECT_TRUE(code == 1 || code == PCS_ERR_ABORTED) << i << ": " << code;
  }
  for (size_t i = 0; i < kRequests; ++i) EXPECT_EQ(traces[i].Finals(), workers[i] != 0 ? 1 : 0);
  ExpectEverythingGivenBack();
}

// The two ways a host submits and cancels: by the C interface's request ids,
// and by the C++ entries' worker ids.
struct CancelWay {
  const char* name;
  // The handle to cancel the request with; 0 when it was not taken.
  uint64_t (*submit)(uint16_t port, RequestTrace* trace);
  int (*cancel)(uint64_t handle);
  int lateCancelAnswer;  // what a cancel after the final record returns
};

uint64_t SubmitByC(uint16_t port, RequestTrace* trace) {
  pcs_request request{};
  request.size = sizeof request;
  request.host = "127.0.0.1";
  request.port = port;
  request.service = "Echo";
  request.body = "hello";
  request.body_length = 5;
  request.callback = RequestTrace::Callback;
  request.user_data = trace;
  uint64_t id = 0;
  return pcs_submit(&request, &id) == 0 ? id : 0;
}

uint64_t SubmitByCpp(uint16_t port, RequestTrace* trace) {
  auto request = NewRequest("127.0.0.1", port, "Echo", "hello", trace);
  const uint32_t worker = PCSSubmit(request.get());
  if (worker != 0) request.release();
  return worker;
}

int CancelByC(uint64_t id) { return pcs_cancel(id); }
int CancelByCpp(uint64_t worker) { return PCSCancel(static_cast<uint32_t>(worker)); }

// A cancel that races its request's reply, or comes just after the final
// record while other requests start on the threads that ended, must end its
// own request or nothing: 50 host threads send short requests one after
// another, so that 50 are in flight, and cancel most of them at a random
// moment or right after the final record. A request that was not cancelled
// ends with its reply, and every request ends exactly once.
TEST_F(LoadTest, CancelsRacingRepliesEndOnlyTheirOwnRequests) {
  constexpr int kHosts = 50;
  constexpr int kRounds = 8;
  enum Cancel { kNone, kAnyMoment, kAfterTheEnd };
  const CancelWay ways[] = {
      {"C interface", SubmitByC, CancelByC, 0},
      {"C++ entries", SubmitByCpp, CancelByCpp, 1},
  };
  StartServer(50);
  for (const CancelWay& way : ways) {
    SCOPED_TRACE(way.name);
    std::vector<RequestTrace> traces(kHosts * kRounds);
    std::vector<Cancel> cancels(traces.size(), kNone);
    std::atomic<int> refused{0};
    std::atomic<int> lateAnswersWrong{0};
    std::vector<std::thread> hosts;
    for (int h = 0; h < kHosts; ++h) {
      hosts.emplace_back([&, h] {
        std::mt19937 random(20270103u + static_cast<uint32_t>(h));
        for (int round = 0; round < kRounds; ++round) {
          const size_t i = static_cast<size_t>(h * kRounds + round);
          const auto cancel = static_cast<Cancel>(random() % 3);
          const auto delay = std::chrono::microseconds(random() % 2000);
          const uint64_t handle = way.submit(server_.Port(), &traces[i]);
          if (handle == 0) {
            refused.fetch_add(1);
            continue;
          }
          cancels[i] = cancel;
          if (cancel == kAnyMoment) {
            std::this_thread::sleep_for(delay);
            way.cancel(handle);
          } else if (cancel == kAfterTheEnd) {
            traces[i].WaitFinal(60000);
            if (way.cancel(handle) != way.lateCancelAnswer) lateAnswersWrong.fetch_add(1);
          }
          traces[i].WaitFinal(60000);
        }
      });
    }
    for (auto& host : hosts) host.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(lateAnswersWrong.load(), 0);
    for (size_t i = 0; i < traces.size(); ++i) {
      ASSERT_TRUE(traces[i].WaitFinal(60000)) << i;
      EXPECT_EQ(traces[i].Finals(), 1) << i;
      const int32_t code = traces[i].FailureCode();
      if (cancels[i] == kAnyMoment) {
        EXPECT_TRUE(code == 1 || code == PCS_ERR_ABORTED) << i << ": " << code;
      } else {
        EXPECT_EQ(code, 1) << i << ": ended, never cancelled before its end";
        EXPECT_EQ(traces[i].ReplyBody(), "hello") << i;
      }
    }
  }
  ExpectEverythingGivenBack();
}

// Every submitter hands its request to a worker itself: a thousand at once,
// while another thread keeps asking whether the service is busy, must still
// give each request to exactly one worker.
TEST_F(LoadTest, AThousandSubmittersAtOnceWhileTheBusyQueryRunsEachRequestTakenOnce) {
  constexpr size_t kRequests = 1000;
  StartServer(50);
  std::atomic<bool> submitting{true};
  std::atomic<int> strangeAnswers{0};
  std::atomic<int> busyAnswers{0};
  std::thread asker([&] {
    const int attached = ThreadLib::Attach();
    while (submitting.load()) {
      const int32_t busy = TheServiceManager().Outbound().SendCommand(CMD_SERVICE, OP_QUERY_BUSY);
      if (busy == 1) busyAnswers.fetch_add(1);
      if (busy != 0 && busy != 1) strangeAnswers.fetch_add(1);
    }
    if (attached != 0) ThreadLib::Detach();
  });
  std::vector<RequestTrace> traces(kRequests);
  const std::vector<uint32_t> workers = SubmitAll(&traces, "1024", static_cast<int>(kRequests));
  submitting = false;
  asker.join();
  EXPECT_EQ(strangeAnswers.load(), 0);
  for (size_t i = 0; i < kRequests; ++i) {
    ASSERT_NE(workers[i], 0u) << i;
    ASSERT_TRUE(traces[i].WaitFinal(60000)) << i;
    EXPECT_EQ(traces[i].Finals(), 1) << i;
    EXPECT_EQ(traces[i].ReplyBody().size(), 1024u) << i;
  }
  ExpectEverythingGivenBack();
}

}  // namespace
}  // namespace pcs

#include "pcs/threads/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "pcs/platform/thread.h"
#include "pcs/threads/thread_lib.h"
#include "tests/support/library_thread.h"
#include "tests/support/registered_main_thread.h"
#include "tests/support/syslog_catcher.h"
#include "tests/support/thread_census.h"
#include "tests/support/wait_until.h"

namespace pcs {
namespace {

using testing::LibraryThread;
using testing::ParseSyslogRecord;
using testing::SyslogCatcher;
using testing::WaitUntil;

class SampleService : public Service {
 public:
  using Handler = std::function<int32_t(uint32_t, int32_t, const uintptr_t*)>;

  SampleService() : Service("Watch") {}

  Handler handler;
  // Stop passes this result on: the stop test sets 6 here and expects 6 from Stop.
  std::function<int32_t()> shutDown = [] { return 1; };

  int32_t HandleRequest(uint32_t sender, int32_t code, const uintptr_t* args) override {
    return handler ? handler(sender, code, args) : Service::HandleRequest(sender, code, args);
  }
  int32_t Manager_ShutDown() override { return shutDown(); }
};

class ServiceTest : public testing::RegisteredMainThread {
 protected:
  // Ends the front desk before the base fixture's teardown runs. Tests that have stopped the
  // service or lost the desk come through here too, so Stop must also return when no desk is
  // running.
  void TearDown() override {
    service_.Stop();
    RegisteredMainThread::TearDown();
  }

  SampleService service_;
};

TEST_F(ServiceTest, FrontDeskHandlesEachRequestItselfAndAnswersWithTheResult) {
  std::atomic<uint32_t> ranOn{0};
  std::atomic<uint32_t> sender{0};
  std::atomic<int32_t> code{0};
  std::atomic<uintptr_t> first{0};
  service_.handler = [&](uint32_t from, int32_t c, const uintptr_t* args) {
    ranOn = ThreadLib::CurrentId();
    sender = from;
    code = c;
    first = CommandArgs::Operation(args);
    return static_cast<int32_t>(CommandArgs::Operation(args)) + 100;
  };
  ASSERT_EQ(service_.Start(), 1);
  EXPECT_EQ(service_.Start(), 0);
  const uint32_t desk = service_.FrontDeskId();
  EXPECT_TRUE(WaitUntil([&] { return ThreadLib::State(desk) == THREAD_RECEIVE_BLOCKED; }));
  char name[16] = {};
  ASSERT_EQ(ThreadLib::GetName(desk, name, sizeof name), 1);
  EXPECT_STREQ(name, "Watch");

  EXPECT_EQ(service_.SendCommand(2, 7), 107);
  EXPECT_EQ(ranOn, desk);
  EXPECT_EQ(sender, mainId_);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(first, 7u);

  EXPECT_EQ(service_.SendCommand(0, 7), 0);  // never sent
  EXPECT_EQ(service_.SendCommand(2), 0);     // no arguments: answered 0, unhandled
  EXPECT_EQ(first, 7u);
}

TEST_F(ServiceTest, StopEndsTheFrontDeskAndLaterCommandsFail) {
  service_.shutDown = [] { return 6; };
  ASSERT_EQ(service_.Start(), 1);
  const uint32_t desk = service_.FrontDeskId();
  EXPECT_EQ(service_.Stop(), 6);
  EXPECT_TRUE(WaitUntil([&] { return ThreadLib::State(desk) == THREAD_ENDED; }));
  EXPECT_EQ(service_.SendCommand(2, 7), 0);
  // The shutdown function would still answer 6; the 1 shows that its result is not used when
  // nothing is running.
  EXPECT_EQ(service_.Stop(), 1);
  EXPECT_EQ(service_.Start(), 1);  // and it can run again
}

// A throwing handler takes the front desk with it: the caller is released
// unanswered (its own code comes back), and the service answers no more.
TEST_F(ServiceTest, HandlerThatThrowsEndsTheFrontDesk) {
  // Set up before the service starts, so that the record written when the handler throws is
  // caught.
  SyslogCatcher log;
  ASSERT_TRUE(log.Ready());
  service_.handler = [](uint32_t, int32_t, const uintptr_t*) -> int32_t {
    throw std::runtime_error("lost");
  };
  ASSERT_EQ(service_.Start(), 1);
  EXPECT_EQ(service_.SendCommand(3, 7), 3);
  const auto raw = log.Next(2000);
  ASSERT_TRUE(raw.has_value());
  const auto record = ParseSyslogRecord(*raw);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->text, "ThreadLib::Thread Exception::Watch");
  // The caller may be released while the desk is still ending, so the end is awaited before the
  // next command is tried.
  EXPECT_TRUE(WaitUntil([&] { return ThreadLib::State(service_.FrontDeskId()) == THREAD_ENDED; }));
  EXPECT_EQ(service_.SendCommand(3, 7), 0);
}

// Callers on several threads are served one at a time, each with its own answer.
TEST_F(ServiceTest, ConcurrentCallersAreServedInTurn) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  service_.handler = [&](uint32_t, int32_t, const uintptr_t* args) {
    if (++inside > 1) overlapped = true;
    platform::ThreadSleep(2);
    --inside;
    return static_cast<int32_t>(CommandArgs::Operation(args));
  };
  ASSERT_EQ(service_.Start(), 1);
  std::atomic<int32_t> results[4] = {};
  {
    std::unique_ptr<LibraryThread> callers[4];
    for (int i = 0; i < 4; ++i) {
      callers[i] = std::make_unique<LibraryThread>([&, i]() -> uint32_t {
        results[i] = service_.SendCommand(2, 10 + i);
        return 0;
      });
    }
    for (auto& caller : callers) ASSERT_TRUE(caller->WaitEnded());
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i], 10 + i);
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace pcs

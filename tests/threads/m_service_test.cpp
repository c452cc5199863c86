#include "pcs/threads/m_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pcs/common/allocation.h"
#include "pcs/platform/thread.h"
#include "pcs/threads/message_block.h"
#include "pcs/threads/semaphore.h"
#include "pcs/threads/thread_lib.h"
#include "tests/support/library_thread.h"
#include "tests/support/registered_main_thread.h"
#include "tests/support/syslog_catcher.h"
#include "tests/support/thread_census.h"
#include "tests/support/wait_until.h"

namespace pcs {
namespace {

using testing::ExitCodes;
using testing::LibraryThread;
using testing::ParseSyslogRecord;
using testing::SyslogCatcher;
using testing::WaitUntil;

constexpr int32_t kServiceCode = 2;
constexpr uintptr_t kEcho = 101;
// Where the sample commands keep their own arguments, after the operation.
constexpr size_t kArgument = CommandArgs::kFirstArgument;

// An MService whose overridable parts are set by each test.
class SampleService : public MService {
 public:
  using Handler = std::function<int32_t(SampleService*, uint32_t, int32_t, const uintptr_t*)>;

  SampleService() : MService("Sample") {}

  Handler handler;
  std::function<int32_t()> startUp = [] { return 1; };
  std::function<int32_t()> shutDown = [] { return 1; };
  std::function<int(const ServiceMessage&)> addWork;

  int32_t HandleRequest(uint32_t sender, int32_t code, const uintptr_t* args) override {
    return handler ? handler(this, sender, code, args) : 0;
  }
  int32_t Manager_StartUp() override { return startUp(); }
  int32_t Manager_ShutDown() override { return shutDown(); }
  int AddWork(const ServiceMessage& item) override {
    return addWork ? addWork(item) : MService::AddWork(item);
  }

  int Answer(uint32_t sender, int32_t value) {
    MessageBlock block;
    block.value = value;
    return ThreadLib::ReplyFor(sender, FrontDeskId(), &block);
  }
};

std::string NameOf(uint32_t id) {
  char name[64] = {};
  return ThreadLib::GetName(id, name, sizeof name) ? std::string(name) : std::string();
}

class MServiceTest : public testing::RegisteredMainThread {
 protected:
  void TearDown() override {
    service_.Stop();
    RegisteredMainThread::TearDown();
  }

  SampleService service_;
};

TEST_F(MServiceTest, StartLeavesAFrontDeskNamedAfterTheServiceWaitingForCommands) {
  ASSERT_EQ(service_.Start(), 1);
  const uint32_t desk = service_.FrontDeskId();
  EXPECT_NE(desk, 0u);
  EXPECT_TRUE(WaitUntil([&] { return ThreadLib::State(desk) == THREAD_RECEIVE_BLOCKED; }));
  EXPECT_EQ(NameOf(desk), "Sample");
  EXPECT_EQ(service_.Start(), 0);  // runs already
  EXPECT_EQ(service_.FrontDeskId(), desk);

  service_.shutDown = [] { return 5; };
  EXPECT_EQ(service_.Stop(), 5);
  EXPECT_TRUE(WaitUntil([&] { return ThreadLib::State(desk) == THREAD_ENDED; }));
  EXPECT_EQ(service_.SendCommand(kServiceCode, kEcho), 0);
  EXPECT_EQ(service_.Stop(), 1);  // not started
}

TEST_F(MServiceTest, RequestsWithoutCodeOrArgumentsAreAnsweredZeroUnhandled) {
  std::atomic<int> handled{0};
  service_.handler = [&](SampleService* s, uint32_t sender, int32_t, const uintptr_t*) {
    handled++;
    s->Answer(sender, 9);
    return 0;
  };
  ASSERT_EQ(service_.Start(), 1);
  EXPECT_EQ(service_.SendCommand(0, kEcho), 0);
  EXPECT_EQ(service_.SendCommand(kServiceCode), 0);
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(service_.SendCommand(kServiceCode, kEcho), 9);
  EXPECT_EQ(handled, 1);
}

// Each caller's request runs on a worker of its own, all at once, and each
// caller hears from its own worker.
TEST_F(MServiceTest, ThreeCallersRunThreeWorkersAtOnce) {
  ExitCodes::Record();
  std::atomic<int> inside{0};
  std::mutex seenMutex;
  std::set<uint32_t> workers;
  std::set<std::string> names;
  service_.handler = [&](SampleService* s, uint32_t sender, int32_t code, const uintptr_t* args) {
    const uintptr_t word = args[kArgument];  // read before the answer lets the sender go on
    {
      std::lock_guard<std::mutex> hold(seenMutex);
      workers.insert(ThreadLib::CurrentId());
      names.insert(NameOf(ThreadLib::CurrentId()));
    }
    inside++;
    const bool together = WaitUntil([&] { return inside.load() == 3; });
    s->Answer(sender, together && code == kServiceCode ? static_cast<int32_t>(word) * 10 : -1);
    return 3;
  };
  ASSERT_EQ(service_.Start(), 1);
  std::atomic<int32_t> results[3] = {};
  std::vector<std::unique_ptr<LibraryThread>> callers;
  for (int i = 0; i < 3; ++i) {
    callers.push_back(std::make_unique<LibraryThread>([&, i]() -> uint32_t {
      results[i] = service_.SendCommand(kServiceCode, kEcho, i + 1);
      return 0;
    }));
  }
  for (auto& caller : callers) ASSERT_TRUE(caller->WaitEnded());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(results[i], (i + 1) * 10) << i;
  std::lock_guard<std::mutex> hold(seenMutex);
  EXPECT_EQ(workers.size(), 3u);
  EXPECT_EQ(workers.count(service_.FrontDeskId()), 0u);
  EXPECT_EQ(names, (std::set<std::string>{"Sample::WorkerFunc()"}));
  for (uint32_t worker : workers) {
    EXPECT_TRUE(WaitUntil([&] { return ExitCodes::Of(worker).has_value(); }));
    EXPECT_EQ(ExitCodes::Of(worker), 3u);  // the handler's result
  }
}

TEST_F(MServiceTest, SenderHearsFromTheWorkerNotTheFrontDesk) {
  std::atomic<uint32_t> worker{0};
  service_.handler = [&](SampleService* s, uint32_t sender, int32_t, const uintptr_t*) {
    worker = ThreadLib::CurrentId();
    s->Answer(sender, 1);
    return 0;
  };
  ASSERT_EQ(service_.Start(), 1);
  const uintptr_t words[] = {kEcho};
  MessageBlock block;
  block.value = kServiceCode;
  block.args = reinterpret_cast<uintptr_t>(words);
  const uint32_t replier = ThreadLib::Send(service_.FrontDeskId(), &block);
  EXPECT_EQ(replier, worker.load());
  EXPECT_NE(replier, service_.FrontDeskId());
}

TEST_F(MServiceTest, StopWhileAHandlerRunsEndsTheWorkerAndAnswersItsCallerZero) {
  Semaphore never;
  std::atomic<uint32_t> worker{0};
  service_.handler = [&](SampleService*, uint32_t, int32_t, const uintptr_t*) {
    worker = ThreadLib::CurrentId();
    never.Wait();
    return 0;
  };
  ASSERT_EQ(service_.Start(), 1);
  std::atomic<int32_t> result{-1};
  LibraryThread caller([&]() -> uint32_t {
    result = service_.SendCommand(kServiceCode, kEcho);
    return 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return worker.load() != 0; }));
  EXPECT_EQ(service_.Stop(), 1);
  ASSERT_TRUE(caller.WaitEnded());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ThreadLib::State(worker), THREAD_ENDED);
  never.Close();
}

// Work handed to a worker past the front desk, counting what became of it.
struct Tally {
  std::atomic<int> prepared{0};
  std::atomic<int> unprepared{0};
  std::atomic<int> ran{0};
  std::atomic<int> destroyed{0};
};

class CountedWork : public MService::DirectWork {
 public:
  CountedWork(Tally* tally, Semaphore* hold) : tally_(tally), hold_(hold) {}
  ~CountedWork() override { tally_->destroyed.fetch_add(1); }
  int Prepare(uint32_t) override {
    tally_->prepared.fetch_add(1);
    return 1;
  }
  void Unprepare() override { tally_->unprepared.fetch_add(1); }
  int32_t Run() override {
    tally_->ran.fetch_add(1);
    hold_->Wait();  // until the stop ends the worker
    return 1;
  }

 private:
  Tally* tally_;
  Semaphore* hold_;
};

// Starts past the front desk race a Stop: each one is either refused, its
// work left with the caller, or run on a named worker that the stop ends and
// whose work goes with it. None starts after the stop.
TEST_F(MServiceTest, StartsPastTheFrontDeskRacingAStopEndOnceOrStayTheCallers) {
  Semaphore never;
  Tally tally;
  ASSERT_EQ(service_.Start(), 1);
  auto first = std::make_unique<CountedWork>(&tally, &never);
  const uint32_t firstWorker = service_.StartWorker(first.get());
  ASSERT_NE(firstWorker, 0u);
  first.release();
  ASSERT_TRUE(WaitUntil([&] { return tally.ran.load() == 1; }));
  EXPECT_EQ(NameOf(firstWorker), "Sample::WorkerFunc()");

  std::atomic<bool> stopped{false};
  std::atomic<int> accepted{1};
  std::atomic<int> refused{0};
  std::atomic<int> acceptedAfterStop{0};
  std::vector<std::thread> starters;
  for (int t = 0; t < 8; ++t) {
    starters.emplace_back([&] {
      for (;;) {
        const bool late = stopped.load();
        auto work = std::make_unique<CountedWork>(&tally, &never);
        if (service_.StartWorker(work.get()) != 0) {
          work.release();
          accepted.fetch_add(1);
          if (late) acceptedAfterStop.fetch_add(1);
        } else {
          refused.fetch_add(1);
        }
        if (late) return;
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return accepted.load() >= 40; }));
  EXPECT_EQ(service_.Stop(), 1);
  stopped = true;
  for (auto& starter : starters) starter.join();
  EXPECT_EQ(acceptedAfterStop.load(), 0);
  EXPECT_GE(refused.load(), 8);
  EXPECT_EQ(tally.prepared.load(), accepted.load());
  EXPECT_EQ(tally.unprepared.load(), 0);
  EXPECT_TRUE(WaitUntil([&] { return tally.destroyed.load() == accepted + refused; }))
      << tally.destroyed.load() << " of " << accepted.load() + refused.load();
  EXPECT_LE(tally.ran.load(), accepted.load());
  EXPECT_EQ(ThreadLib::State(firstWorker), THREAD_ENDED);
  never.Close();
}

// The handler must answer; one that does not leaves its caller waiting until
// the front desk ends, which lets it go with its own request unanswered.
TEST_F(MServiceTest, HandlerThatDoesNotAnswerHoldsItsCallerUntilTheStop) {
  ExitCodes::Record();
  std::atomic<uint32_t> worker{0};
  service_.handler = [&](SampleService*, uint32_t, int32_t, const uintptr_t*) {
    worker = ThreadLib::CurrentId();
    return 4;
  };
  ASSERT_EQ(service_.Start(), 1);
  std::atomic<int32_t> result{-1};
  LibraryThread caller([&]() -> uint32_t {
    result = service_.SendCommand(kServiceCode, kEcho);
    return 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return worker.load() != 0 && ExitCodes::Of(worker).has_value(); }));
  EXPECT_EQ(ThreadLib::State(caller.Id()), THREAD_REPLY_BLOCKED);
  EXPECT_EQ(service_.Stop(), 1);
  ASSERT_TRUE(caller.WaitEnded());
  EXPECT_EQ(result, kServiceCode);
}

TEST_F(MServiceTest, CommandsAfterTheStopBeganFail) {
  Semaphore shutDownEntered;
  Semaphore shutDownMayEnd;
  service_.shutDown = [&] {
    shutDownEntered.Release();
    shutDownMayEnd.Wait();
    return 1;
  };
  ASSERT_EQ(service_.Start(), 1);
  std::atomic<int32_t> stopped{-1};
  LibraryThread stopper([&]() -> uint32_t {
    stopped = service_.Stop();
    return 0;
  });
  ASSERT_EQ(shutDownEntered.Wait(5000), 1);
  EXPECT_EQ(service_.SendCommand(kServiceCode, kEcho), 0);
  shutDownMayEnd.Release();
  ASSERT_TRUE(stopper.WaitEnded());
  EXPECT_EQ(stopped, 1);
  shutDownEntered.Close();
  shutDownMayEnd.Close();
}

// A throwing handler answers its caller 0 instead of holding it for good, and
// is reported under the worker's name.
TEST_F(MServiceTest, HandlerThatThrowsAnswersZeroAndIsReported) {
  SyslogCatcher log;
  ASSERT_TRUE(log.Ready());
  ExitCodes::Record();
  std::atomic<uint32_t> worker{0};
  service_.handler = [&](SampleService* s, uint32_t sender, int32_t, const uintptr_t* args) {
    worker = ThreadLib::CurrentId();
    if (args[kArgument] == 1) throw std::runtime_error("handler failed");
    s->Answer(sender, 8);
    return 0;
  };
  ASSERT_EQ(service_.Start(), 1);
  EXPECT_EQ(service_.SendCommand(kServiceCode, kEcho, 1), 0);
  EXPECT_TRUE(WaitUntil([&] { return ExitCodes::Of(worker).has_value(); }));
  EXPECT_EQ(ExitCodes::Of(worker), 0u);
  const auto raw = log.Next(2000);
  ASSERT_TRUE(raw.has_value());
  const auto record = ParseSyslogRecord(*raw);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->text, "ThreadLib::Thread Exception::Sample::WorkerFunc()");
  EXPECT_FALSE(log.Next(50).has_value());
  EXPECT_EQ(service_.SendCommand(kServiceCode, kEcho, 2), 8);  // the service goes on
}

TEST_F(MServiceTest, RefusedOrFailedStartLeavesNoFrontDeskAndMayBeRetried) {
  SyslogCatcher log;
  ASSERT_TRUE(log.Ready());
  service_.startUp = [] { return 0; };
  EXPECT_EQ(service_.Start(), 0);
  EXPECT_EQ(ThreadLib::State(service_.FrontDeskId()), THREAD_ENDED);

  service_.startUp = []() -> int32_t { throw std::runtime_error("no start"); };
  EXPECT_EQ(service_.Start(), 0);  // released unanswered is no start
  const auto raw = log.Next(2000);
  ASSERT_TRUE(raw.has_value());
  const auto record = ParseSyslogRecord(*raw);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->text, "ThreadLib::Thread Exception::Sample");
  EXPECT_EQ(service_.SendCommand(kServiceCode, kEcho), 0);

  service_.startUp = [] { return 1; };
  EXPECT_EQ(service_.Start(), 1);
}

// A request for which no work item can be kept is answered 0 at once; no
// worker is left waiting to be started.
TEST_F(MServiceTest, RequestWithoutAWorkItemIsAnsweredZeroAtOnce) {
  std::atomic<int> handled{0};
  service_.handler = [&](SampleService*, uint32_t, int32_t, const uintptr_t*) {
    handled++;
    return 0;
  };
  service_.addWork = [](const ServiceMessage&) { return 0; };
  ASSERT_EQ(service_.Start(), 1);
  EXPECT_EQ(service_.SendCommand(kServiceCode, kEcho), 0);
  EXPECT_EQ(handled, 0);
  EXPECT_TRUE(testing::WaitForThreadCount(threadsBefore_ + 1));  // the front desk alone
}

// A handler that answered and then fails (throws, or is ended) leaves its
// sender alone: the sender's next request, already with a second worker, is
// answered by that worker alone, and its argument list stays valid for it.
TEST_F(MServiceTest, AHandlerThatFailsAfterItsAnswerLeavesTheSendersNextRequestAlone) {
  SyslogCatcher log;  // the thrown exception is reported here, not to the system log
  ASSERT_TRUE(log.Ready());
  for (bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "ended after its answer" : "throws after its answer");
    Semaphore firstAnswered;
    Semaphore mayFail;
    Semaphore secondInside;
    Semaphore secondMayAnswer;
    std::atomic<uint32_t> firstWorker{0};
    std::atomic<int> secondAnswered{-1};
    service_.handler = [&](SampleService* s, uint32_t sender, int32_t,
                           const uintptr_t* args) -> int32_t {
      if (args[kArgument] == 1) {
        firstWorker = ThreadLib::CurrentId();
        s->Answer(sender, 42);
        firstAnswered.Release();
        mayFail.Wait();  // where it is ended, in the second case
        throw std::runtime_error("after the answer");
      }
      secondInside.Release();
      secondMayAnswer.Wait();
      // Read from the sender's frame: still there only if nobody answered it.
      secondAnswered = s->Answer(sender, static_cast<int32_t>(args[kArgument + 1]));
      return 0;
    };
    ASSERT_EQ(service_.Start(), 1);
    std::atomic<int32_t> results[2] = {-1, -1};
    LibraryThread sender([&]() -> uint32_t {
      results[0] = service_.SendCommand(kServiceCode, kEcho, 1);
      results[1] = service_.SendCommand(kServiceCode, kEcho, 2, 7);
      return 0;
    });
    ASSERT_EQ(firstAnswered.Wait(5000), 1);
    ASSERT_EQ(secondInside.Wait(5000), 1);
    if (ended) {
      EXPECT_EQ(ThreadLib::Terminate(firstWorker), 1);
    } else {
      mayFail.Release();
    }
    EXPECT_TRUE(WaitUntil([&] { return ThreadLib::State(firstWorker) == THREAD_ENDED; }));
    EXPECT_EQ(results[1], -1) << "the failed handler answered the next request";
    secondMayAnswer.Release();
    ASSERT_TRUE(sender.WaitEnded());
    EXPECT_EQ(results[0], 42);
    EXPECT_EQ(results[1], 7);
    // The sender may wake before the worker is back from its answer.
    EXPECT_TRUE(WaitUntil([&] { return secondAnswered != -1; }));
    EXPECT_EQ(secondAnswered, 1);
    EXPECT_EQ(service_.Stop(), 1);
    for (Semaphore* s : {&firstAnswered, &mayFail, &secondInside, &secondMayAnswer}) s->Close();
  }
}

// At the stop, of two items of one sender, the answered one gets nothing and
// the unanswered one gets 0, only once its worker has left the handler.
TEST_F(MServiceTest, StopAnswersOnlyTheRequestStillWaiting) {
  Semaphore firstAnswered;
  Semaphore secondInside;
  Semaphore never;
  std::atomic<bool> secondInHandler{false};
  struct InHandler {
    explicit InHandler(std::atomic<bool>* flag) : flag_(flag) { *flag_ = true; }
    ~InHandler() { *flag_ = false; }
    std::atomic<bool>* flag_;
  };
  service_.handler = [&](SampleService* s, uint32_t sender, int32_t, const uintptr_t* args) {
    if (args[kArgument] == 1) {
      s->Answer(sender, 42);
      firstAnswered.Release();
      never.Wait();  // answered, still at work
      return 0;
    }
    InHandler inside(&secondInHandler);
    secondInside.Release();
    never.Wait();
    return 0;
  };
  ASSERT_EQ(service_.Start(), 1);
  std::atomic<int32_t> results[2] = {-1, -1};
  std::atomic<bool> secondStillRunning{true};
  LibraryThread sender([&]() -> uint32_t {
    results[0] = service_.SendCommand(kServiceCode, kEcho, 1);
    results[1] = service_.SendCommand(kServiceCode, kEcho, 2);
    secondStillRunning = secondInHandler.load();
    return 0;
  });
  ASSERT_EQ(firstAnswered.Wait(5000), 1);
  ASSERT_EQ(secondInside.Wait(5000), 1);
  EXPECT_EQ(service_.Stop(), 1);
  ASSERT_TRUE(sender.WaitEnded());
  EXPECT_EQ(results[0], 42);
  EXPECT_EQ(results[1], 0);
  EXPECT_FALSE(secondStillRunning) << "answered while its handler still ran";
  for (Semaphore* s : {&firstAnswered, &secondInside, &never}) s->Close();
}

// A Stop whose stop command does not reach the front desk, for want of memory
// or because another Stop is under way, changes nothing: the service goes on.
TEST_F(MServiceTest, AStopThatCannotBeDeliveredLeavesTheServiceRunning) {
  service_.handler = [](SampleService* s, uint32_t sender, int32_t, const uintptr_t*) {
    s->Answer(sender, 9);
    return 0;
  };
  ASSERT_EQ(service_.Start(), 1);
  for (long skip = 0;; ++skip) {
    SCOPED_TRACE("allocation " + std::to_string(skip) + " fails");
    FailAllocationAfter(skip);
    const int32_t stopped = service_.Stop();
    const bool untouched = AllocationFailurePending();
    FailAllocationAfter(-1);
    if (untouched) {
      EXPECT_EQ(stopped, 1);
      break;
    }
    EXPECT_EQ(stopped, 0);
    EXPECT_EQ(service_.Start(), 0);  // still running
    EXPECT_EQ(service_.SendCommand(kServiceCode, kEcho), 9);
    ASSERT_LT(skip, 20);
  }

  Semaphore shutDownEntered;
  Semaphore shutDownMayEnd;
  service_.shutDown = [&] {
    shutDownEntered.Release();
    shutDownMayEnd.Wait();
    return 3;
  };
  ASSERT_EQ(service_.Start(), 1);
  std::atomic<int32_t> first{-1};
  LibraryThread stopper([&]() -> uint32_t {
    first = service_.Stop();
    return 0;
  });
  ASSERT_EQ(shutDownEntered.Wait(5000), 1);
  EXPECT_EQ(service_.Stop(), 0);
  EXPECT_EQ(service_.Start(), 0);  // the first Stop has not finished
  shutDownMayEnd.Release();
  ASSERT_TRUE(stopper.WaitEnded());
  EXPECT_EQ(first, 3);
  service_.shutDown = [] { return 1; };
  EXPECT_EQ(service_.Start(), 1);
  shutDownEntered.Close();
  shutDownMayEnd.Close();
}

// Whichever allocation of the front desk fails while it takes a request and
// hands it out, the sender hears the right answer or a failure, at once, and
// no handler runs with a field of its work item lost.
TEST_F(MServiceTest, AFailedAllocationWhileHandingOutIsAFailureNeverAWrongAnswer) {
  std::atomic<uint32_t> callerId{0};
  std::atomic<bool> wrongItem{false};
  service_.handler = [&](SampleService* s, uint32_t sender, int32_t code, const uintptr_t* args) {
    const bool right = sender == callerId.load() && code == kServiceCode && args != nullptr &&
                       CommandArgs::Operation(args) == kEcho && args[kArgument] == 5;
    if (!right) wrongItem = true;
    s->Answer(sender, right ? 50 : -1);
    return 0;
  };
  for (long skip = 0;; ++skip) {
    SCOPED_TRACE("allocation " + std::to_string(skip) + " of the front desk fails");
    std::atomic<bool> untouched{false};
    // Both run on the front desk, whose allocations are the ones counted.
    service_.startUp = [skip] {
      FailAllocationAfter(skip);
      return 1;
    };
    service_.shutDown = [&] {
      untouched = AllocationFailurePending();
      FailAllocationAfter(-1);
      return 1;
    };
    ASSERT_EQ(service_.Start(), 1);
    std::atomic<int32_t> result{-1};
    LibraryThread caller([&]() -> uint32_t {
      callerId = ThreadLib::CurrentId();
      result = service_.SendCommand(kServiceCode, kEcho, 5);
      return 0;
    });
    EXPECT_TRUE(caller.WaitEnded()) << "the sender was left waiting";
    // The stop command itself may be what the failure hits; it is then sent again.
    int32_t stopped = 0;
    for (int attempt = 0; attempt < 3 && stopped == 0; ++attempt) stopped = service_.Stop();
    ASSERT_EQ(stopped, 1);
    ASSERT_TRUE(caller.WaitEnded());
    EXPECT_FALSE(wrongItem);
    // Right, answered 0, or released unanswered with its own code.
    EXPECT_TRUE(result == 50 || result == 0 || result == kServiceCode) << result;
    if (untouched) {
      EXPECT_EQ(result, 50);
      break;
    }
    ASSERT_LT(skip, 100);
  }
}

// A request that its front desk could not take in is released unanswered; a
// sender that asks for an answer gets 0, never its own code back as one.
TEST_F(MServiceTest, ARequestReleasedUnansweredIsNoAnswerToWhoAsksForOne) {
  Semaphore deskBusy;
  Semaphore deskMayGoOn;
  std::atomic<int> items{0};
  service_.handler = [](SampleService* s, uint32_t sender, int32_t, const uintptr_t*) {
    s->Answer(sender, 50);
    return 0;
  };
  service_.addWork = [&](const ServiceMessage& item) {
    const int stored = service_.MService::AddWork(item);
    if (items.fetch_add(1) == 0) {
      deskBusy.Release();
      deskMayGoOn.Wait();
      // The desk's next allocation lists the sender queued meanwhile.
      FailAllocationAfter(0);
    }
    return stored;
  };
  service_.shutDown = [] {
    FailAllocationAfter(-1);
    return 1;
  };
  ASSERT_EQ(service_.Start(), 1);
  std::atomic<int32_t> results[2] = {-1, -1};
  LibraryThread first([&]() -> uint32_t {
    results[0] = service_.SendCommand(kServiceCode, kEcho);
    return 0;
  });
  ASSERT_EQ(deskBusy.Wait(5000), 1);
  LibraryThread second([&]() -> uint32_t {
    results[1] = service_.SendCommandAnswered(kServiceCode, kEcho);
    return 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return ThreadLib::State(second.Id()) == THREAD_SEND_BLOCKED; }));
  deskMayGoOn.Release();
  ASSERT_TRUE(second.WaitEnded());
  ASSERT_TRUE(first.WaitEnded());
  EXPECT_EQ(results[0], 50);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(items.load(), 1) << "the second request never reached a worker";
  deskBusy.Close();
  deskMayGoOn.Close();
}

// RemoveWork needs no memory: an item it is asked to remove never stays behind
// for the stop to end its thread, which by then may be any other thread.
TEST_F(MServiceTest, RemoveWorkTakesTheItemOutWhateverAllocationFails) {
  Semaphore never;
  LibraryThread bystander([&]() -> uint32_t {
    never.Wait();
    return 0;
  });
  ASSERT_EQ(service_.Start(), 1);
  ServiceMessage item(WorkItem::kFields);
  ASSERT_EQ(WorkItem::SetWorker(&item, bystander.Id()), 1);
  for (long skip = 0;; ++skip) {
    ASSERT_EQ(service_.AddWork(item), 1);
    FailAllocationAfter(skip);
    EXPECT_EQ(service_.RemoveWork(item), 1);
    const bool untouched = AllocationFailurePending();
    FailAllocationAfter(-1);
    if (untouched) break;
    ASSERT_LT(skip, 10);
  }
  EXPECT_EQ(service_.Stop(), 1);
  EXPECT_NE(ThreadLib::State(bystander.Id()), THREAD_ENDED) << "the stop ended a bystander";
  never.Release();
  ASSERT_TRUE(bystander.WaitEnded());
  never.Close();
}

}  // namespace
}  // namespace pcs

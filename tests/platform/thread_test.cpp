#include "pcs/platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pcs/platform/semaphore.h"
#include "tests/support/thread_census.h"
#include "tests/support/wait_until.h"

namespace pcs::platform {
namespace {

using testing::ProcessThreadCount;
using testing::WaitForThreadCount;
using testing::WaitUntil;

// Long enough for a thread that should not move to have had every chance to.
constexpr auto kSettle = std::chrono::milliseconds(50);

// What a thread body saw, kept outside it so that the test can look after the
// thread has gone.
struct Trace {
  std::atomic<uint32_t> ranAs{0};
  std::atomic<bool> atBlockingPoint{false};
  std::atomic<bool> unwound{false};
  std::atomic<bool> pastBlockingPoint{false};
  std::atomic<int> steps{0};
};

// Marks the trace as its destructor runs, on a return and on an end alike.
class UnwindWitness {
 public:
  explicit UnwindWitness(Trace* trace) : trace_(trace) {}
  ~UnwindWitness() { trace_->unwound = true; }
  UnwindWitness(const UnwindWitness&) = delete;
  UnwindWitness& operator=(const UnwindWitness&) = delete;

 private:
  Trace* trace_;
};

struct Body {
  std::function<void(Trace*)> run;
  Trace trace;
};

uint32_t RunBody(void* argument) {
  auto* body = static_cast<Body*>(argument);
  body->trace.ranAs = CurrentThreadId();
  UnwindWitness witness(&body->trace);
  body->run(&body->trace);
  return 7;
}

class PlatformThread : public ::testing::Test {
 protected:
  void SetUp() override { threadsBefore_ = testing::SettledThreadCount(); }
  void TearDown() override { EXPECT_TRUE(WaitForThreadCount(threadsBefore_)); }
  int threadsBefore_ = 0;
};

TEST_F(PlatformThread, HeldThreadRunsOnlyOnceResumed) {
  Body body{[](Trace* t) { t->steps++; }, {}};
  uint32_t id = 0;
  ThreadHandle thread = ThreadCreateHeld(&RunBody, &body, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, CurrentThreadId());
  EXPECT_EQ(ProcessThreadCount(), threadsBefore_ + 1);

  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(body.trace.steps, 0);
  EXPECT_EQ(ThreadResume(thread), 1);
  EXPECT_TRUE(WaitUntil([&] { return body.trace.unwound.load(); }));
  EXPECT_EQ(body.trace.ranAs, id);  // the id is the one the thread itself sees
  EXPECT_EQ(body.trace.steps, 1);
  EXPECT_EQ(ThreadResume(thread), 0);  // only once
  EXPECT_EQ(ThreadRelease(thread), 1);
}

// A held thread that can never be started must not stay parked for good.
TEST_F(PlatformThread, HeldThreadEndsWithoutRunningWhenEndedSuspendedOrReleased) {
  const struct {
    const char* how;
    std::function<void(ThreadHandle)> act;
  } cases[] = {
      {"released", [](ThreadHandle t) { EXPECT_EQ(ThreadRelease(t), 1); }},
      {"terminated",
       [](ThreadHandle t) {
         EXPECT_EQ(ThreadTerminate(t), 1);
         EXPECT_EQ(ThreadResume(t), 0);
         ThreadRelease(t);
       }},
      {"suspended, then terminated",
       [](ThreadHandle t) {
         EXPECT_EQ(ThreadSuspend(t), 1);
         EXPECT_EQ(ThreadResume(t), 0);
         EXPECT_EQ(ThreadTerminate(t), 1);
         ThreadRelease(t);
       }},
  };
  for (const auto& c : cases) {
    Body body{[](Trace* t) { t->steps++; }, {}};
    uint32_t id = 0;
    ThreadHandle thread = ThreadCreateHeld(&RunBody, &body, &id);
    ASSERT_NE(thread, nullptr) << c.how;
    c.act(thread);
    EXPECT_TRUE(WaitForThreadCount(threadsBefore_)) << c.how;
    EXPECT_EQ(body.trace.ranAs, 0u) << c.how;
  }
}

// Each blocking point of the layer ends a thread that is being terminated,
// and its unwinding runs the thread's destructors.
TEST_F(PlatformThread, TerminateEndsAThreadAtEachBlockingPoint) {
  SemaphoreHandle never = SemaphoreCreate(0, 1);
  ASSERT_NE(never, nullptr);
  const struct {
    const char* where;
    std::function<void(Trace*)> run;
  } cases[] = {
      {"semaphore wait without limit",
       [never](Trace* t) {
         t->atBlockingPoint = true;
         SemaphoreWait(never, kWaitForever);
         t->pastBlockingPoint = true;
       }},
      {"timed semaphore wait",
       [never](Trace* t) {
         t->atBlockingPoint = true;
         SemaphoreWait(never, 60000);
         t->pastBlockingPoint = true;
       }},
      {"sleep",
       [](Trace* t) {
         t->atBlockingPoint = true;
         ThreadSleep(60000);
         t->pastBlockingPoint = true;
       }},
      {"loop that calls the blocking point",
       [](Trace* t) {
         t->atBlockingPoint = true;
         for (;;) ThreadBlockingPoint();
       }},
      {"blocking point inside a call that catches everything",
       [never](Trace* t) {
         uint32_t result = 0;
         const int returned = CallCatchingExceptions(
             [](void* s) -> uint32_t {
               SemaphoreWait(static_cast<SemaphoreHandle>(s), kWaitForever);
               return 1;
             },
             never, &result);
         (void)returned;
         t->pastBlockingPoint = true;  // the end must not stop here
       }},
  };
  for (const auto& c : cases) {
    Body body{c.run, {}};
    uint32_t id = 0;
    ThreadHandle thread = ThreadCreateHeld(&RunBody, &body, &id);
    ASSERT_NE(thread, nullptr) << c.where;
    ASSERT_EQ(ThreadResume(thread), 1);
    ASSERT_TRUE(WaitUntil([&] { return body.trace.ranAs.load() != 0; }));
    std::this_thread::sleep_for(kSettle);  // let it get into the wait
    EXPECT_EQ(ThreadTerminate(thread), 1) << c.where;
    // Terminate returns only after the unwinding is over.
    EXPECT_TRUE(body.trace.unwound) << c.where;
    EXPECT_FALSE(body.trace.pastBlockingPoint) << c.where;
    EXPECT_EQ(ThreadTerminate(thread), 1) << c.where;  // ended already
    EXPECT_EQ(ThreadRelease(thread), 1);
    EXPECT_TRUE(WaitForThreadCount(threadsBefore_)) << c.where;
  }
  // The semaphore the threads were taken out of still counts right.
  EXPECT_EQ(SemaphoreRelease(never), 1);
  EXPECT_EQ(SemaphoreWait(never, 0), 1);
  EXPECT_EQ(SemaphoreWait(never, 0), 0);
  SemaphoreClose(never);
}

TEST_F(PlatformThread, EndWaitsForTheDeferralToGo) {
  Body body{[](Trace* t) {
              {
                ThreadEndDeferral deferral;
                t->atBlockingPoint = true;
                ThreadSleep(100);  // not a point to be ended at while deferred
                t->steps = 1;
              }
              ThreadSleep(60000);
              t->pastBlockingPoint = true;
            },
            {}};
  uint32_t id = 0;
  ThreadHandle thread = ThreadCreateHeld(&RunBody, &body, &id);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(ThreadResume(thread), 1);
  ASSERT_TRUE(WaitUntil([&] { return body.trace.atBlockingPoint.load(); }));
  EXPECT_EQ(ThreadTerminate(thread), 1);
  EXPECT_EQ(body.trace.steps, 1);
  EXPECT_FALSE(body.trace.pastBlockingPoint);
  ThreadRelease(thread);
}

// A suspended thread stops at its next wait and stays there until it is ended.
TEST_F(PlatformThread, SuspendedThreadParksAtItsNextWait) {
  Body body{[](Trace* t) {
              struct Owned {
                SemaphoreHandle handle = SemaphoreCreate(0, 1);
                ~Owned() { SemaphoreClose(handle); }  // given back when the thread is ended
              } idle;
              for (;;) {
                t->steps++;
                SemaphoreWait(idle.handle, 1);  // times out at once, every time
              }
            },
            {}};
  uint32_t id = 0;
  ThreadHandle thread = ThreadCreateHeld(&RunBody, &body, &id);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(ThreadResume(thread), 1);
  ASSERT_TRUE(WaitUntil([&] { return body.trace.steps.load() > 3; }));
  EXPECT_EQ(ThreadSuspend(thread), 1);
  std::this_thread::sleep_for(kSettle);  // at most one more step after the mark
  const int parkedAt = body.trace.steps;
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(body.trace.steps, parkedAt);
  EXPECT_EQ(ThreadResume(thread), 0);
  EXPECT_EQ(ThreadTerminate(thread), 1);
  EXPECT_TRUE(body.trace.unwound);
  ThreadRelease(thread);
}

#if !defined(_WIN32)  // kernel threads are reused on Linux only
// What a thread finds as it starts, of what an earlier thread on the same
// kernel thread could have left behind.
struct StartState {
  std::atomic<int> errnoAtStart{-1};
  std::atomic<bool> signalBlocked{true};
  std::atomic<bool> endingEnabled{false};
};

void SeeStartState(StartState* seen) {
  seen->errnoAtStart = errno;
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  seen->signalBlocked = sigismember(&mask, SIGUSR2) == 1;
  int state = PTHREAD_CANCEL_DISABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
  seen->endingEnabled = state == PTHREAD_CANCEL_ENABLE;
}

// A thread whose entry has returned carries the next thread made, so the
// next one has its id; it is held until resumed and starts as a fresh thread
// would, whatever the earlier entry left: errno, a blocked signal, ending
// turned off. A thread that was ended carries nothing more.
TEST_F(PlatformThread, AThreadThatReturnedCarriesTheNextOneAsAFreshThread) {
  Body untidy{[](Trace*) {
                errno = EINTR;
                sigset_t blocked;
                sigemptyset(&blocked);
                sigaddset(&blocked, SIGUSR2);
                pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
                pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
              },
              {}};
  uint32_t firstId = 0;
  ThreadHandle first = ThreadCreateHeld(&RunBody, &untidy, &firstId);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(ThreadResume(first), 1);
  ASSERT_TRUE(WaitUntil([&] { return untidy.trace.unwound.load(); }));
  ThreadRelease(first);
  std::this_thread::sleep_for(kSettle);  // its kernel thread waits for the next one

  StartState seen;
  Body tidy{[&seen](Trace* t) {
              SeeStartState(&seen);
              t->atBlockingPoint = true;
              ThreadSleep(60000);
            },
            {}};
  uint32_t secondId = 0;
  ThreadHandle second = ThreadCreateHeld(&RunBody, &tidy, &secondId);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(secondId, firstId);
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(tidy.trace.ranAs, 0u) << "ran before it was resumed";
  ASSERT_EQ(ThreadResume(second), 1);
  ASSERT_TRUE(WaitUntil([&] { return tidy.trace.atBlockingPoint.load(); }));
  EXPECT_EQ(tidy.trace.ranAs, secondId);
  EXPECT_EQ(seen.errnoAtStart, 0);
  EXPECT_FALSE(seen.signalBlocked);
  EXPECT_TRUE(seen.endingEnabled);
  EXPECT_EQ(ThreadTerminate(second), 1);  // ended where it sleeps
  EXPECT_TRUE(tidy.trace.unwound);
  ThreadRelease(second);

  Body third{[](Trace*) {}, {}};
  uint32_t thirdId = 0;
  ThreadHandle after = ThreadCreateHeld(&RunBody, &third, &thirdId);
  ASSERT_NE(after, nullptr);
  EXPECT_NE(thirdId, secondId) << "an ended thread's kernel thread carried another";
  ASSERT_EQ(ThreadResume(after), 1);
  EXPECT_TRUE(WaitUntil([&] { return third.trace.unwound.load(); }));
  ThreadRelease(after);
}
#endif

// A handle kept after its thread has returned still names that thread only:
// the kernel thread may carry the next thread made, but through the old
// handle nobody can suspend, end or start the new one.
TEST_F(PlatformThread, AHandleKeptPastItsThreadsReturnNeverReachesTheNextThread) {
  Body quick{[](Trace*) {}, {}};
  uint32_t firstId = 0;
  ThreadHandle first = ThreadCreateHeld(&RunBody, &quick, &firstId);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(ThreadResume(first), 1);
  ASSERT_TRUE(WaitUntil([&] { return quick.trace.unwound.load(); }));
  std::this_thread::sleep_for(kSettle);  // its kernel thread waits for the next one

  Body next{[](Trace* t) {
              t->atBlockingPoint = true;
              while (t->steps.load() == 0) ThreadSleep(1);
              t->pastBlockingPoint = true;
            },
            {}};
  uint32_t nextId = 0;
  ThreadHandle second = ThreadCreateHeld(&RunBody, &next, &nextId);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ThreadResume(first), 0);
  EXPECT_EQ(ThreadSuspend(first), 0);
  EXPECT_EQ(ThreadTerminate(first), 1);  // it had ended by itself
  EXPECT_EQ(ThreadRelease(first), 1);
  ASSERT_EQ(ThreadResume(second), 1) << "the old handle took the new thread's start";
  ASSERT_TRUE(WaitUntil([&] { return next.trace.atBlockingPoint.load(); }));
  next.trace.steps = 1;
  EXPECT_TRUE(WaitUntil([&] { return next.trace.pastBlockingPoint.load(); }))
      << "the old handle suspended or ended the new thread";
  EXPECT_TRUE(WaitUntil([&] { return next.trace.unwound.load(); }));
  ThreadRelease(second);
}

// A started thread may give up the last handle to itself at once, while the
// call that started it is still on its way out (the address sanitizer sees
// any touch of the freed thread).
TEST_F(PlatformThread, AThreadMayReleaseItsOnlyHandleAsItStarts) {
  struct SelfOwned {
    ThreadHandle self = nullptr;
    std::atomic<bool> done{false};
  };
  constexpr int kRounds = 200;
  std::vector<SelfOwned> threads(kRounds);
  const auto releaseSelf = [](void* argument) -> uint32_t {
    auto* owned = static_cast<SelfOwned*>(argument);
    ThreadRelease(owned->self);
    owned->done = true;
    return 0;
  };
  for (SelfOwned& owned : threads) {
    uint32_t id = 0;
    owned.self = ThreadCreateHeld(releaseSelf, &owned, &id);
    ASSERT_NE(owned.self, nullptr);
    EXPECT_EQ(ThreadResume(owned.self), 1);
  }
  EXPECT_TRUE(WaitUntil([&] {
    for (const SelfOwned& owned : threads) {
      if (!owned.done.load()) return false;
    }
    return true;
  }));
}

// Many threads made and ended at once from several threads, so that idle
// kernel threads are handed out while others become idle: each thread made
// runs its own entry, with its own argument, exactly once. (One that cannot
// be made, when a 32-bit process runs out of addresses for stacks, is no
// fault; many are made.)
TEST_F(PlatformThread, ThreadsMadeFromManyThreadsAtOnceEachRunTheirOwnEntryOnce) {
  constexpr int kMakers = 4;
  constexpr int kEach = 400;
  constexpr int kAll = kMakers * kEach;
  std::vector<std::atomic<int>> runs(kAll);
  std::vector<std::atomic<bool>> made(kAll);
  const auto count = [](void* argument) -> uint32_t {
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
    return 0;
  };
  std::vector<std::thread> makers;
  for (int m = 0; m < kMakers; ++m) {
    makers.emplace_back([&, m] {
      for (int i = 0; i < kEach; ++i) {
        const auto at = static_cast<size_t>(m * kEach + i);
        uint32_t id = 0;
        ThreadHandle thread = ThreadCreateHeld(count, &runs[at], &id);
        if (thread == nullptr) continue;
        made[at] = true;
        ThreadResume(thread);
        ThreadRelease(thread);
      }
    });
  }
  for (std::thread& maker : makers) maker.join();
  int madeCount = 0;
  for (const std::atomic<bool>& m : made) madeCount += m.load() ? 1 : 0;
  EXPECT_GT(madeCount, kAll / 4);
  WaitUntil([&] {
    for (size_t at = 0; at < runs.size(); ++at) {
      if (made[at] && runs[at].load() == 0) return false;
    }
    return true;
  });
  int wrong = 0;
  for (size_t at = 0; at < runs.size(); ++at) {
    wrong += runs[at].load() == (made[at] ? 1 : 0) ? 0 : 1;
  }
  EXPECT_EQ(wrong, 0) << "threads that did not run their entry exactly once";
}

TEST(PlatformThreadHandles, PseudoHandleAndSelfAreRefused) {
  ThreadHandle self = CurrentThreadPseudoHandle();
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(CurrentThreadPseudoHandle(), self);
  EXPECT_EQ(ThreadResume(self), 0);
  EXPECT_EQ(ThreadSuspend(self), 0);
  EXPECT_EQ(ThreadTerminate(self), 0);
  EXPECT_EQ(ThreadRelease(self), 1);
  EXPECT_EQ(ThreadRetain(self), self);
  EXPECT_EQ(ThreadResume(nullptr), 0);
  EXPECT_EQ(ThreadSuspend(nullptr), 0);
  EXPECT_EQ(ThreadTerminate(nullptr), 0);
  EXPECT_EQ(ThreadRelease(nullptr), 0);
  uint32_t id = 5;
  EXPECT_EQ(ThreadCreateHeld(nullptr, nullptr, &id), nullptr);
  EXPECT_EQ(id, 5u);

  // A thread cannot end itself: it would wait for its own end.
  struct Self {
    ThreadHandle handle = nullptr;
    SemaphoreHandle go = SemaphoreCreate(0, 1);
    std::atomic<int> result{-1};
  } state;
  uint32_t selfId = 0;
  state.handle = ThreadCreateHeld(
      [](void* s) -> uint32_t {
        auto* me = static_cast<Self*>(s);
        SemaphoreWait(me->go, kWaitForever);  // until the handle is known
        me->result = ThreadTerminate(me->handle);
        return 0;
      },
      &state, &selfId);
  ASSERT_NE(state.handle, nullptr);
  ThreadRetain(state.handle);
  ThreadResume(state.handle);
  SemaphoreRelease(state.go);
  EXPECT_TRUE(WaitUntil([&] { return state.result.load() != -1; }));
  EXPECT_EQ(state.result, 0);
  EXPECT_EQ(ThreadTerminate(state.handle), 1);  // by now it has ended by itself
  ThreadRelease(state.handle);
  ThreadRelease(state.handle);
  SemaphoreClose(state.go);
}

TEST(PlatformThreadIds, AreDistinctAndNeverZero) {
  std::atomic<uint32_t> other{0};
  std::thread plain([&] { other = CurrentThreadId(); });
  plain.join();
  EXPECT_NE(CurrentThreadId(), 0u);
  EXPECT_NE(other.load(), 0u);
  EXPECT_NE(other.load(), CurrentThreadId());
  EXPECT_EQ(CurrentThreadId(), CurrentThreadId());
}

uint32_t Throws(void*) { throw std::runtime_error("escaped"); }
uint32_t ReturnsArgument(void* argument) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument));
}

TEST(CallCatchingExceptions, TellsAReturnFromAnEscapedException) {
  uint32_t result = 99;
  EXPECT_EQ(
      CallCatchingExceptions(&ReturnsArgument, reinterpret_cast<void*>(uintptr_t{42}), &result), 1);
  EXPECT_EQ(result, 42u);
  result = 99;
  EXPECT_EQ(CallCatchingExceptions(&Throws, nullptr, &result), 0);
  EXPECT_EQ(result, 99u);
}

std::atomic<uint32_t> sinkId{0};
std::atomic<uint32_t> sinkCode{0};
std::atomic<int> sinkCalls{0};

TEST_F(PlatformThread, EndSinkHearsTheExitCodeOfAReturnOnly) {
  ThreadEndSink before = SetThreadEndSink([](uint32_t id, uint32_t code) {
    sinkId = id;
    sinkCode = code;
    sinkCalls++;
  });
  Body returns{[](Trace*) {}, {}};
  uint32_t id = 0;
  ThreadHandle thread = ThreadCreateHeld(&RunBody, &returns, &id);
  ASSERT_NE(thread, nullptr);
  ThreadResume(thread);
  EXPECT_TRUE(WaitUntil([] { return sinkCalls.load() == 1; }));
  EXPECT_EQ(sinkId, id);
  EXPECT_EQ(sinkCode, 7u);
  ThreadRelease(thread);

  Body sleeps{[](Trace* t) {
                t->atBlockingPoint = true;
                ThreadSleep(60000);
              },
              {}};
  thread = ThreadCreateHeld(&RunBody, &sleeps, &id);
  ASSERT_NE(thread, nullptr);
  ThreadResume(thread);
  ASSERT_TRUE(WaitUntil([&] { return sleeps.trace.atBlockingPoint.load(); }));
  EXPECT_EQ(ThreadTerminate(thread), 1);
  ThreadRelease(thread);
  EXPECT_EQ(sinkCalls, 1);
  SetThreadEndSink(before);
}

}  // namespace
}  // namespace pcs::platform

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "pcs/platform/socket.h"
#include "pcs/platform/thread.h"
#include "pcs/threads/read_write_lock.h"
#include "pcs/threads/semaphore.h"
#include "pcs/threads/thread_lib.h"
#include "tests/support/library_thread.h"
#include "tests/support/registered_main_thread.h"
#include "tests/support/resource_census.h"
#include "tests/support/sanitizer_limits.h"
#include "tests/support/thread_census.h"
#include "tests/support/wait_until.h"

namespace pcs {
namespace {

using testing::LibraryThread;
using testing::WaitUntil;

constexpr auto kSettle = std::chrono::milliseconds(30);

bool WaitForState(uint32_t id, ThreadState state) {
  return WaitUntil([=] { return ThreadLib::State(id) == state; });
}

// True when fn comes back within the time: a lock that an ended thread left
// taken would keep it waiting. A thread that came back is joined, never
// detached: the Windows thread run time hands a detached thread's per-thread
// block to the next thread made, and when the detach comes while the thread
// is still on its way out, that block is wiped under its new owner (a library
// thread), which then spins for good in its next thread-local access. Only a
// thread that is stuck is left behind.
bool Finishes(std::function<void()> fn, int timeoutMs = 5000) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread helper([fn, done] {
    fn();
    *done = true;
  });
  const bool finished = WaitUntil([&] { return done->load(); }, timeoutMs);
  if (finished) {
    helper.join();
  } else {
    helper.detach();
  }
  return finished;
}

// Marks that the ended thread's destructors ran.
class UnwindWitness {
 public:
  explicit UnwindWitness(std::atomic<bool>* unwound) : unwound_(unwound) {}
  ~UnwindWitness() { *unwound_ = true; }
  UnwindWitness(const UnwindWitness&) = delete;
  UnwindWitness& operator=(const UnwindWitness&) = delete;

 private:
  std::atomic<bool>* unwound_;
};

class Termination : public testing::RegisteredMainThread {
 protected:
  // Runs block() on a library thread, ends it there, and checks what every
  // ending must leave: Terminate answers 1 at once, the thread's destructors
  // ran, it went no further, its record and its kernel thread are gone, and
  // the library's global lock is free.
  void EndWhileIn(const char* where, const std::function<void()>& block,
                  const std::function<bool(uint32_t id)>& arrived) {
    SCOPED_TRACE(where);
    const int threadsBefore = testing::SettledThreadCount();
    std::atomic<bool> unwound{false};
    std::atomic<bool> wentOn{false};
    LibraryThread thread([&]() -> uint32_t {
      UnwindWitness witness(&unwound);
      block();
      wentOn = true;
      return 0;
    });
    ASSERT_NE(thread.Id(), 0u);
    ASSERT_TRUE(WaitUntil([&] { return arrived(thread.Id()); }));
    std::this_thread::sleep_for(kSettle);  // let it go all the way into the wait
    EXPECT_EQ(ThreadLib::Terminate(thread.Id()), 1);
    EXPECT_TRUE(unwound);  // Terminate returns after the unwinding
    EXPECT_FALSE(wentOn);
    EXPECT_EQ(ThreadLib::State(thread.Id()), THREAD_ENDED);
    EXPECT_EQ(ThreadLib::Terminate(thread.Id()), 0);
    EXPECT_TRUE(testing::WaitForThreadCount(threadsBefore));
    EXPECT_TRUE(Finishes([this] { ThreadLib::SetName(mainId_, "main"); }));
  }
};

bool InState(uint32_t id, ThreadState state) { return ThreadLib::State(id) == state; }

// A receiver that takes one sender each time it is told to, and remembers who.
class OnDemandReceiver {
 public:
  OnDemandReceiver()
      : thread_([this]() -> uint32_t {
          for (;;) {
            go_.Wait();
            if (stop_) return 0;
            MessageBlock block;
            last_ = ThreadLib::Receive(&block);
            ThreadLib::Reply(last_, &block);
            done_.Release();
          }
        }) {}
  ~OnDemandReceiver() {
    stop_ = true;
    go_.Release();
    thread_.WaitEnded();
    go_.Close();
    done_.Close();
  }
  uint32_t Id() const { return thread_.Id(); }
  uint32_t ReceiveOne() {
    go_.Release();
    return done_.Wait(5000) == 1 ? last_.load() : 0;
  }

 private:
  Semaphore go_;
  Semaphore done_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> last_{0};
  LibraryThread thread_;
};

TEST_F(Termination, InSendLeavesNoTraceInTheReceiversQueue) {
  OnDemandReceiver receiver;
  EndWhileIn(
      "Send",
      [&] {
        MessageBlock block;
        ThreadLib::Send(receiver.Id(), &block);
      },
      [](uint32_t id) { return InState(id, THREAD_SEND_BLOCKED); });
  // The next receive must find the live sender, not the ended one.
  LibraryThread next([&]() -> uint32_t {
    MessageBlock block;
    return ThreadLib::Send(receiver.Id(), &block) == receiver.Id() ? 1 : 0;
  });
  ASSERT_TRUE(WaitForState(next.Id(), THREAD_SEND_BLOCKED));
  EXPECT_EQ(receiver.ReceiveOne(), next.Id());
}

// Received but not yet answered: the receiver's reply then simply fails.
TEST_F(Termination, WhileWaitingForTheReplyLeavesNothingToReplyTo) {
  Semaphore received;
  Semaphore mayReply;
  std::atomic<uint32_t> sender{0};
  std::atomic<int> replied{-1};
  LibraryThread receiver([&]() -> uint32_t {
    MessageBlock block;
    sender = ThreadLib::Receive(&block);
    received.Release();
    mayReply.Wait();
    replied = ThreadLib::Reply(sender, &block);
    return 0;
  });
  ASSERT_TRUE(WaitForState(receiver.Id(), THREAD_RECEIVE_BLOCKED));
  EndWhileIn(
      "Send, received",
      [&] {
        MessageBlock block;
        ThreadLib::Send(receiver.Id(), &block);
      },
      [&](uint32_t id) { return InState(id, THREAD_REPLY_BLOCKED) && sender.load() == id; });
  mayReply.Release();
  ASSERT_TRUE(receiver.WaitEnded());
  EXPECT_EQ(replied, 0);
  received.Close();
  mayReply.Close();
}

TEST_F(Termination, InReceive) {
  uint32_t ended = 0;
  EndWhileIn(
      "Receive",
      [&] {
        ended = ThreadLib::CurrentId();
        MessageBlock block;
        ThreadLib::Receive(&block);
      },
      [](uint32_t id) { return InState(id, THREAD_RECEIVE_BLOCKED); });
  MessageBlock block;
  EXPECT_EQ(ThreadLib::Send(ended, &block), 0u);
}

TEST_F(Termination, InSemaphoreWaitLeavesTheSemaphoreCounting) {
  Semaphore never;
  std::atomic<bool> waiting{false};
  EndWhileIn(
      "Semaphore::Wait",
      [&] {
        waiting = true;
        never.Wait();
      },
      [&](uint32_t) { return waiting.load(); });
  EXPECT_EQ(never.Release(), 1);
  EXPECT_EQ(never.Wait(0), 1);
  EXPECT_EQ(never.Wait(0), 0);
  never.Close();
}

// A first reader holds the lock's guard while it waits for the writer to
// leave; ended there it must give the guard back.
TEST_F(Termination, InReadLockWaitingForAWriterLeavesTheLockUsable) {
  ReadWriteLock lock;
  ASSERT_EQ(lock.WriteLock(), 1);
  std::atomic<bool> reading{false};
  EndWhileIn(
      "ReadWriteLock::ReadLock",
      [&] {
        reading = true;
        lock.ReadLock();
      },
      [&](uint32_t) { return reading.load(); });
  lock.WriteUnlock();
  EXPECT_TRUE(Finishes([&] {
    lock.ReadLock();
    lock.ReadUnlock();
    lock.WriteLock();
    lock.WriteUnlock();
  }));
}

TEST_F(Termination, WhileSuspended) {
  std::atomic<int> steps{0};
  Semaphore idle;
  LibraryThread thread([&]() -> uint32_t {
    for (;;) {
      steps++;
      idle.Wait(1);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return steps.load() > 2; }));
  EXPECT_EQ(ThreadLib::Suspend(thread.Id()), 1);
  std::this_thread::sleep_for(kSettle);
  const int parkedAt = steps;
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(steps, parkedAt);                              // no further progress
  EXPECT_EQ(ThreadLib::State(thread.Id()), THREAD_READY);  // the state is not changed
  EXPECT_EQ(ThreadLib::Terminate(thread.Id()), 1);
  EXPECT_EQ(ThreadLib::State(thread.Id()), THREAD_ENDED);
  idle.Close();
}

TEST_F(Termination, InSleep) {
  std::atomic<bool> sleeping{false};
  EndWhileIn(
      "sleep",
      [&] {
        sleeping = true;
        platform::ThreadSleep(60000);
      },
      [&](uint32_t) { return sleeping.load(); });
}

// A thread ended while it waits in Terminate for another thread to end gives
// back what it held of that thread (the address sanitizer's leak check sees a
// handle that is not), and the other thread still ends.
TEST_F(Termination, WhileTerminatingAnotherThread) {
  std::atomic<bool> busyMayLeave{false};
  LibraryThread busy([&]() -> uint32_t {
    // Computes, so that its end waits.
    platform::ThreadEndDeferral deferral;
    while (!busyMayLeave.load()) std::this_thread::yield();
    return 0;
  });
  EndWhileIn(
      "Terminate", [&] { ThreadLib::Terminate(busy.Id()); },
      [&](uint32_t) { return InState(busy.Id(), THREAD_ENDED); });  // retired, not yet ended
  busyMayLeave = true;
  // Retired already, so only the kernel can tell that it has left its body.
  EXPECT_TRUE(testing::WaitForThreadCount(threadsBefore_));
}

// A receiver ended with one sender received and two queued lets all three go
// with their own blocks.
TEST_F(Termination, OfAReceiverReleasesItsSenders) {
  Semaphore never;
  LibraryThread receiver([&]() -> uint32_t {
    MessageBlock block;
    ThreadLib::Receive(&block);
    never.Wait();
    return 0;
  });
  std::atomic<uint32_t> results[3] = {};
  std::atomic<uint32_t> selves[3] = {};
  std::vector<std::unique_ptr<LibraryThread>> senders;
  for (int i = 0; i < 3; ++i) {
    senders.push_back(std::make_unique<LibraryThread>([&, i]() -> uint32_t {
      selves[i] = ThreadLib::CurrentId();
      MessageBlock block;
      block.value = 10 + i;
      results[i] = ThreadLib::Send(receiver.Id(), &block) == selves[i] && block.value == 10 + i;
      return 0;
    }));
    ASSERT_TRUE(WaitUntil([&] {
      const ThreadState s = ThreadLib::State(senders.back()->Id());
      return s == THREAD_SEND_BLOCKED || s == THREAD_REPLY_BLOCKED;
    }));
  }
  EXPECT_EQ(ThreadLib::Terminate(receiver.Id()), 1);
  for (auto& sender : senders) ASSERT_TRUE(sender->WaitEnded());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(results[i], 1u) << i;
  never.Close();
}

#if !defined(PCS_THREAD_SANITIZER)
TEST_F(Termination, InSocketReceive) {
  using namespace platform;
  const int descriptors = testing::OpenDescriptorCount();
  SocketHandle listener = SocketEndpointNew();
  SocketHandle client = SocketEndpointNew();
  SocketHandle server = SocketEndpointNew();
  ASSERT_TRUE(listener && client && server);
  ASSERT_EQ(SocketOpen(listener), 1);
  ASSERT_EQ(SocketListen(listener, kLoopbackAddress, 0, 4), 1);
  ASSERT_EQ(SocketOpen(client), 1);
  ASSERT_EQ(SocketConnect(client, kLoopbackAddress, SocketLocalPort(listener)), 1);
  ASSERT_EQ(SocketAccept(listener, server), 1);

  std::atomic<bool> receiving{false};
  EndWhileIn(
      "socket receive",
      [&] {
        char byte = 0;
        receiving = true;
        SocketReceive(client, &byte, 1);
      },
      [&](uint32_t) { return receiving.load(); });
  // The socket is still whole: it carries what the peer sends.
  EXPECT_EQ(SocketSend(server, "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(SocketReceive(client, &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  SocketEndpointFree(client);
  SocketEndpointFree(server);
  SocketEndpointFree(listener);
  EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
}
#endif  // !PCS_THREAD_SANITIZER

}  // namespace
}  // namespace pcs

#include "pcs/threads/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace pcs {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Semaphore, DefaultIsASignalTakenOnlyAfterARelease) {
  Semaphore signal;
  EXPECT_EQ(signal.Wait(0), 0);
  EXPECT_EQ(signal.Release(), 1);
  EXPECT_EQ(signal.Wait(0), 1);
  EXPECT_EQ(signal.Wait(0), 0);
  EXPECT_EQ(signal.Close(), 1);
}

TEST(Semaphore, ReleaseAtTheMaximumFailsAndChangesNothing) {
  Semaphore lock(0, 1);
  EXPECT_EQ(lock.Release(), 1);
  EXPECT_EQ(lock.Release(), 0);
  EXPECT_EQ(lock.Wait(0), 1);
  EXPECT_EQ(lock.Wait(10), 0);

  // Starts at 2 of 3, so one release fits and the next is refused. Exactly three waits then
  // succeed, which shows that the refused release added nothing.
  Semaphore counting(2, 3);
  EXPECT_EQ(counting.Release(), 1);
  EXPECT_EQ(counting.Release(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(counting.Wait(0), 1);
  EXPECT_EQ(counting.Wait(0), 0);
  lock.Close();
  counting.Close();
}

TEST(Semaphore, InvalidCountsOrAClosedHandleAnswerZero) {
  const struct { int32_t initial, maximum; } cases[] = {{-1, 1}, {0, 0}, {2, 1}, {0, -5}};
  for (const auto& c : cases) {
    Semaphore s(c.initial, c.maximum);
    EXPECT_EQ(s.Created(), 0) << c.initial << "/" << c.maximum;
    EXPECT_EQ(s.Wait(0), 0);
    // A wait without a limit must come back as well; if it blocked, nothing could ever release it.
    EXPECT_EQ(s.Wait(), 0);
    EXPECT_EQ(s.Release(), 0);
    EXPECT_EQ(s.Close(), 0);
  }
  Semaphore closed(1, 1);
  closed.Close();
  EXPECT_EQ(closed.Wait(), 0);
  EXPECT_EQ(closed.Release(), 0);
}

TEST(Semaphore, TimedWaitDoesNotReturnBeforeItsLimit) {
  Semaphore never;
  const auto start = Clock::now();
  EXPECT_EQ(never.Wait(150), 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
  never.Close();
}

TEST(Semaphore, ReleaseWakesWaitersOnePerCount) {
  Semaphore s;
  std::atomic<int> woken{0};
  // Wait answers 1 for a count taken and 0 for a timeout, so summing the results counts the woken
  // threads.
  std::thread timed([&] { woken += s.Wait(10000); });
  std::thread untimed([&] { woken += s.Wait(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woken.load(), 0);
  // Each release waits until its count was taken, so that a release at the
  // maximum is not lost.
  for (int i = 0; i < 2; ++i) {
    while (s.Release() == 0) std::this_thread::yield();
    while (woken.load() != i + 1) std::this_thread::yield();
  }
  timed.join();
  untimed.join();
  EXPECT_EQ(woken.load(), 2);
  s.Close();
}

TEST(Semaphore, CountNeverExceedsTheMaximumUnderContention) {
  Semaphore s(0, 4);
  std::atomic<int> accepted{0};
  std::vector<std::thread> releasers;
  for (int t = 0; t < 8; ++t) {
    releasers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) accepted += s.Release();
    });
  }
  for (auto& r : releasers) r.join();
  // 800 releases compete while nobody waits, so 4 are accepted, and draining must find the same 4.
  EXPECT_EQ(accepted.load(), 4);
  int taken = 0;
  while (s.Wait(0)) ++taken;
  EXPECT_EQ(taken, 4);
  s.Close();
}

// A signal on the waiter's stack ends as soon as its wait returns, while the
// thread that released it may still be inside the release: the end waits for
// the release to let go (the sanitizers see a release that touches it after).
TEST(Semaphore, AWaiterMayEndItsSignalTheMomentItIsTaken) {
  std::atomic<Semaphore*> current{nullptr};
  std::thread releaser([&] {
    for (int i = 0; i < 2000; ++i) {
      Semaphore* signal = nullptr;
      while ((signal = current.exchange(nullptr)) == nullptr) std::this_thread::yield();
      signal->Release();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    Semaphore signal;
    current.store(&signal);
    ASSERT_EQ(signal.Wait(), 1);
  }
  releaser.join();
}

}  // namespace
}  // namespace pcs

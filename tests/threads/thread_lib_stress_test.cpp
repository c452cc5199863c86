/*
 * Puts one echo receiver and two services under load together: eight threads send 200 messages
 * each to the echo, six callers make 20 requests each, and meanwhile twenty further senders are
 * terminated one after another. Answers are checked by value, as each must be the number sent plus
 * one. The echo and the services are stopped only after the checked threads have ended, and the
 * thread count must then return to its starting value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "pcs/platform/thread.h"
#include "pcs/threads/m_service.h"
#include "pcs/threads/message_block.h"
#include "pcs/threads/thread_lib.h"
#include "tests/support/echo_peers.h"
#include "tests/support/library_thread.h"
#include "tests/support/thread_census.h"
#include "tests/support/wait_until.h"

namespace pcs {
namespace {

using testing::LibraryThread;
using testing::WaitUntil;

constexpr int kSenders = 8;
constexpr int kSendsEach = 200;
constexpr int kServices = 2;
constexpr int kCallersPerService = 3;
constexpr int kRequestsEach = 20;
constexpr int kEndedSenders = 20;
// Many senders at one receiver, callers at several services, and senders
// ended in the middle of their traffic, all at once. Every answer must be
// the right one, and nothing may be left behind.
TEST(ThreadLibStress, SendersReceiversServicesAndEndsAtOnce) {
  // Measured before the test starts any thread, as the baseline for the check at the end.
  const int threadsBefore = testing::SettledThreadCount();
  const uint32_t mainId = ThreadLib::Init();
  ASSERT_NE(mainId, 0u);

  LibraryThread echo([] { return testing::EchoReceiver(nullptr); });

  testing::EchoMService services[kServices];
  for (auto& service : services) ASSERT_EQ(service.Start(), 1);

  std::atomic<int> wrong{0};
  std::vector<std::unique_ptr<LibraryThread>> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.push_back(std::make_unique<LibraryThread>([&, s]() -> uint32_t {
      for (int i = 0; i < kSendsEach; ++i) {
        MessageBlock block;
        // Numbers differ between senders: message 7 of sender 3 is 30007 and must return as 30008,
        // so a reply that reached the wrong sender is counted.
        block.value = s * 10000 + i;
        if (ThreadLib::Send(echo.Id(), &block) != echo.Id() || block.value != s * 10000 + i + 1) {
          wrong++;
        }
      }
      return 0;
    }));
  }
  for (auto& service : services) {
    for (int c = 0; c < kCallersPerService; ++c) {
      threads.push_back(std::make_unique<LibraryThread>([&, c]() -> uint32_t {
        for (int i = 0; i < kRequestsEach; ++i) {
          if (service.SendCommand(2, uintptr_t{101}, c * 1000 + i) != c * 1000 + i + 1) wrong++;
        }
        return 0;
      }));
    }
  }
  for (int e = 0; e < kEndedSenders; ++e) {
    // Declared ahead of the thread that increments it, so the thread object is destroyed first.
    std::atomic<int> sent{0};
    LibraryThread doomed([&]() -> uint32_t {
      for (;;) {
        MessageBlock block;
        block.value = 5;
        ThreadLib::Send(echo.Id(), &block);
        sent++;
      }
    });
    // Varies the moment of the end: with e % 3 at 0, 1 or 2, the sender has completed at least 1,
    // 2 or 3 sends.
    ASSERT_TRUE(WaitUntil([&] { return sent.load() > e % 3; }));
    EXPECT_EQ(ThreadLib::Terminate(doomed.Id()), 1);
  }
  for (auto& thread : threads) ASSERT_TRUE(thread->WaitEnded(60000));
  EXPECT_EQ(wrong, 0);

  for (auto& service : services) EXPECT_EQ(service.Stop(), 1);
  MessageBlock stop;
  stop.value = testing::kEchoStop;
  EXPECT_EQ(ThreadLib::Send(echo.Id(), &stop), echo.Id());
  ASSERT_TRUE(echo.WaitEnded());
  EXPECT_TRUE(testing::WaitForThreadCount(threadsBefore));
  ThreadLib::Detach();
  ThreadLib::Cleanup();
}

}  // namespace
}  // namespace pcs

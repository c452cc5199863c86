// One Send -> Receive -> Reply round trip between two registered threads,
// against the same hand-off made with a mutex and a condition variable
// between two plain threads.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench/ratio_reporter.h"
#include "pcs/threads/message_block.h"
#include "pcs/threads/thread_lib.h"
#include "tests/support/echo_peers.h"

namespace pcs {
namespace {

void BM_SendReceiveReply(benchmark::State& state) {
  const uint32_t self = ThreadLib::Init();
  const uint32_t echo = ThreadLib::Create(&testing::EchoReceiver, nullptr);
  if (self == 0 || echo == 0 || !ThreadLib::Resume(echo)) {
    state.SkipWithError("no threads");
    return;
  }
  MessageBlock block;
  int32_t value = 0;
  for (auto _ : state) {
    block.value = value;
    // The reply comes back in the same block, raised by one, so the block is loaded afresh before
    // each Send.
    if (ThreadLib::Send(echo, &block) != echo || block.value != value + 1) {
      state.SkipWithError("wrong reply");
      break;
    }
    ++value;
  }
  // The stop value ends the echo thread, which must have ended before this thread detaches and the
  // library is cleaned up.
  block.value = testing::kEchoStop;
  ThreadLib::Send(echo, &block);
  while (ThreadLib::State(echo) != THREAD_ENDED) std::this_thread::yield();
  ThreadLib::Detach();
  ThreadLib::Cleanup();
}
BENCHMARK(BM_SendReceiveReply)->UseRealTime();

// One mutex and one condition variable serve both directions; asked and answered tell whose turn
// it is.
void BM_SendReceiveReply_Floor(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable changed;
  int32_t request = 0;
  int32_t reply = 0;
  bool asked = false;
  bool answered = false;
  bool stop = false;
  std::thread echo([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return asked || stop; });
      if (stop) return;
      asked = false;
      reply = request + 1;
      answered = true;
      changed.notify_all();
    }
  });
  int32_t value = 0;
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mutex);
    request = value;
    asked = true;
    changed.notify_all();
    // Waiting releases the mutex, which lets the echo thread in to answer.
    changed.wait(lock, [&] { return answered; });
    // Left set, this flag would let the next round pass its wait at once with the old reply.
    answered = false;
    benchmark::DoNotOptimize(reply);
    ++value;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex, so the echo thread cannot miss it between testing its condition and
    // going to sleep.
    stop = true;
  }
  changed.notify_all();
  echo.join();
}
BENCHMARK(BM_SendReceiveReply_Floor)->UseRealTime();

}  // namespace
}  // namespace pcs

PCS_BENCHMARK_MAIN();

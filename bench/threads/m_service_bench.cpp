// One MService request (a caller's SendCommand answered by a fresh worker's
// ReplyFor), against creating a plain thread that signals back to its creator.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench/ratio_reporter.h"
#include "pcs/threads/m_service.h"
#include "pcs/threads/message_block.h"
#include "pcs/threads/thread_lib.h"
#include "tests/support/echo_peers.h"

namespace pcs {
namespace {

void BM_MServiceRequest(benchmark::State& state) {
  if (ThreadLib::Init() == 0) {
    state.SkipWithError("no registry");
    return;
  }
  {
    testing::EchoMService service("Bench");
    if (service.Start() != 1) {
      state.SkipWithError("no service");
      return;
    }
    int32_t value = 0;
    for (auto _ : state) {
      if (service.SendCommand(2, uintptr_t{101}, value) != value + 1) {
        state.SkipWithError("wrong reply");
        break;
      }
      ++value;
    }
    service.Stop();
  }
  ThreadLib::Detach();
  ThreadLib::Cleanup();
}
BENCHMARK(BM_MServiceRequest)->UseRealTime();

void BM_MServiceRequest_Floor(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable signalled;
  int32_t value = 0;
  for (auto _ : state) {
    int32_t answer = 0;
    bool done = false;
    std::thread worker([&, value] {
      std::lock_guard<std::mutex> lock(mutex);
      answer = value + 1;
      done = true;
      signalled.notify_one();
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      signalled.wait(lock, [&] { return done; });
    }
    // Like a worker, the thread is not waited for once it has answered.
    worker.detach();
    benchmark::DoNotOptimize(answer);
    ++value;
  }
}
BENCHMARK(BM_MServiceRequest_Floor)->UseRealTime();

}  // namespace
}  // namespace pcs

PCS_BENCHMARK_MAIN();

// One MService request (a caller's SendCommand answered by a fresh worker's
// ReplyFor), against creating a plain thread that signals back to its creator.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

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
  // Like a worker, a thread is not waited for once it has answered: it is
  // joined one request later, when it has long ended, so that none is left
  // running when the benchmark returns.
  std::thread previous;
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
    if (previous.joinable()) previous.join();
    previous = std::move(worker);
    benchmark::DoNotOptimize(answer);
    ++value;
  }
  if (previous.joinable()) previous.join();
}
BENCHMARK(BM_MServiceRequest_Floor)->UseRealTime();

}  // namespace
}  // namespace pcs

PCS_BENCHMARK_MAIN();

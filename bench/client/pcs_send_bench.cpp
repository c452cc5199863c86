// PCS_Send's own time (the call, until a worker owns the request and the
// host thread is free again), against creating a plain thread that signals
// back to its creator. Each request goes to a closed loopback port, so its
// worker fails at once and does not pile up behind the host. The "p99"
// counter is the 99th percentile of the single calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "bench/ratio_reporter.h"
#include "pcs/pcs_client.h"
#include "pcs/platform/socket.h"
#include "pcs/platform/thread.h"

namespace pcs {
namespace {

using Clock = std::chrono::steady_clock;

// A port on loopback that nobody listens on.
uint16_t ClosedPort() {
  platform::SocketHandle probe = platform::SocketEndpointNew();
  uint16_t port = 0;
  if (platform::SocketOpen(probe) &&
      platform::SocketListen(probe, platform::kLoopbackAddress, 0, 1)) {
    port = platform::SocketLocalPort(probe);
  }
  platform::SocketClose(probe);
  platform::SocketEndpointFree(probe);
  return port;
}

class CountingHost : public IPCSHost {
 public:
  const char* GetServer() override { return "127.0.0.1"; }
  const char* GetServiceName() override { return "Echo"; }
  uint32_t GetServerPort() override { return port; }
  CPCSManager* GetPCSManager() override { return &manager; }
  void OnPCSReply(PCS_CALLBACKSTRUCT*) override { outcomes.fetch_add(1); }
  void OnPCSFailure() override { outcomes.fetch_add(1); }

  CPCSManager manager;
  uint32_t port = 0;
  std::atomic<int64_t> outcomes{0};
};

// The library runs once per process; the host lives as long as it.
CountingHost& Host() {
  static CountingHost* host = [] {
    auto* made = new CountingHost;
    made->port = ClosedPort();
    made->manager.PCS_Init(made);
    return made;
  }();
  return *host;
}

double Percentile99(std::vector<double>* samples) {
  if (samples->empty()) return 0;
  const size_t at = samples->size() * 99 / 100;
  std::nth_element(samples->begin(), samples->begin() + static_cast<long>(at), samples->end());
  return (*samples)[at];
}

void BM_PcsSend(benchmark::State& state) {
  CountingHost& host = Host();
  std::vector<double> samples;
  int64_t sent = 0;
  const int64_t before = host.outcomes.load();
  for (auto _ : state) {
    const auto start = Clock::now();
    if (host.manager.PCS_Send("hello") != 0) {
      state.SkipWithError("not taken");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    ++sent;
  }
  // Every worker ends before the next run starts.
  while (host.outcomes.load() - before < sent) platform::ThreadSleep(1);
  state.counters["p99"] = Percentile99(&samples);
}
BENCHMARK(BM_PcsSend)->UseRealTime();

void BM_PcsSend_Floor(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable signalled;
  std::vector<double> samples;
  // Each thread is joined one call later, outside the call's own time, when
  // it has long ended; none is left running when the benchmark returns.
  std::thread previous;
  for (auto _ : state) {
    const auto start = Clock::now();
    bool done = false;
    std::thread worker([&] {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      signalled.notify_one();
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      signalled.wait(lock, [&] { return done; });
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (previous.joinable()) previous.join();
    previous = std::move(worker);
  }
  if (previous.joinable()) previous.join();
  state.counters["p99"] = Percentile99(&samples);
}
BENCHMARK(BM_PcsSend_Floor)->UseRealTime();

}  // namespace
}  // namespace pcs

PCS_BENCHMARK_MAIN();

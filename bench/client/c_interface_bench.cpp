// The C interface against the C++ entry it is built on, in the same run: one
// 5-byte Echo request on a fresh connection, from its submit until its final
// record is back with the thread that submitted it, with 1 and 16 in flight
// (one submitting thread each), against the loopback echo server in a child
// process (bench/support/echo_http_server.h).
//   BM_Request/0        pcs_submit with the design's limits;
//   BM_Request/1        pcs_submit with all three limits set, so that the
//                       whole-request limit is watched as well;
//   BM_Request_Floor    PCSSubmit of a CPCSRequest that the host made, with
//                       copies of its texts and body as pcs_submit makes them;
//   BM_SubmitCall...    the same pairs timing only the call that submits (the
//                       floor's includes making the request), until it returns.
// The ratios at the end are the C interface's time over PCSSubmit's. Take
// medians with --benchmark_repetitions=5 --benchmark_enable_random_interleaving.
//   --serve   only the server: prints its port, serves until ended
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/support/echo_http_server.h"
#include "pcs/common/allocation.h"
#include "pcs/pcs.h"
#include "pcs/pcs_client.h"
#include "pcs/platform/open_file_limit.h"
#include "tests/support/child_process.h"

namespace pcs {
namespace {

constexpr char kHost[] = "127.0.0.1";
constexpr char kService[] = "Echo";
constexpr char kBody[] = "hello";
constexpr uint32_t kBodyLength = sizeof kBody - 1;

uint16_t serverPort = 0;
bool started = false;

// One request's end, awaited by the thread that submitted it.
struct Waiter {
  std::mutex lock;
  std::condition_variable done;
  bool ended = false;
  bool ok = false;

  static void Callback(PCS_CALLBACKSTRUCT* record) {
    if (record->nReason != PCS_REASON_REPLY && record->nReason != PCS_REASON_FAILURE) return;
    auto* waiter = static_cast<Waiter*>(record->pUserData);
    const std::lock_guard<std::mutex> hold(waiter->lock);
    waiter->ended = true;
    waiter->ok = record->nReason == PCS_REASON_REPLY && record->reply.nDataLen == kBodyLength;
    waiter->done.notify_one();
  }
  bool Wait() {
    std::unique_lock<std::mutex> hold(lock);
    done.wait(hold, [this] { return ended; });
    ended = false;
    return ok;
  }
};

char* Copy(const char* text) {
  const size_t length = std::strlen(text) + 1;
  char* copy = NewArray<char>(length);
  if (copy != nullptr) std::memcpy(copy, text, length);
  return copy;
}

// Submits one request by pcs_submit; false when it was not taken.
bool SubmitByC(Waiter* waiter, bool limited) {
  pcs_request request{};
  request.size = sizeof request;
  request.host = kHost;
  request.port = serverPort;
  request.service = kService;
  request.body = kBody;
  request.body_length = kBodyLength;
  request.callback = &Waiter::Callback;
  request.user_data = waiter;
  if (limited) {
    request.connect_limit_ms = 10000;
    request.byte_limit_ms = 10000;
    request.request_limit_ms = 20000;
  }
  uint64_t id = 0;
  return pcs_submit(&request, &id) == 0;
}

// Submits one request by PCSSubmit, made as a C++ host makes it.
bool SubmitByCpp(Waiter* waiter) {
  auto request = std::make_unique<CPCSRequest>();
  request->nPort = serverPort;
  request->pszHost = Copy(kHost);
  request->pszServiceName = Copy(kService);
  request->pData = reinterpret_cast<uint8_t*>(Copy(kBody));
  request->nDataLen = kBodyLength;
  request->pfnCallback = &Waiter::Callback;
  request->pUserData = waiter;
  if (PCSSubmit(request.get()) == 0) return false;
  request.release();
  return true;
}

enum class Way { kC, kCpp };

// Whole requests (the submit, the exchange and the final record's way back),
// or with callOnly the submitting call alone, the request's end awaited
// outside the time.
void Run(benchmark::State& state, Way way, bool callOnly) {
  if (!started) {
    state.SkipWithError("no server or library");
    return;
  }
  const bool limited = state.range(0) != 0;
  Waiter waiter;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool taken = way == Way::kC ? SubmitByC(&waiter, limited) : SubmitByCpp(&waiter);
    if (callOnly) {
      state.SetIterationTime(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    if (!taken || !waiter.Wait()) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Request(benchmark::State& state) { Run(state, Way::kC, false); }
void BM_Request_Floor(benchmark::State& state) { Run(state, Way::kCpp, false); }
void BM_SubmitCall(benchmark::State& state) { Run(state, Way::kC, true); }
void BM_SubmitCall_Floor(benchmark::State& state) { Run(state, Way::kCpp, true); }

// The floors ignore the argument: PCSSubmit has no limits of its own, so the
// limited C requests are measured against the same plain ones.
BENCHMARK(BM_Request)->Arg(0)->Arg(1)->UseRealTime()->MinTime(0.5)->Threads(1)->Threads(16);
BENCHMARK(BM_Request_Floor)->Arg(0)->Arg(1)->UseRealTime()->MinTime(0.5)->Threads(1)->Threads(16);
BENCHMARK(BM_SubmitCall)->Arg(0)->Arg(1)->UseManualTime()->MinTime(0.5)->Threads(1)->Threads(16);
BENCHMARK(BM_SubmitCall_Floor)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->MinTime(0.5)
    ->Threads(1)
    ->Threads(16);

int Main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return bench::RunEchoHttpServer(8);
  platform::RaiseOpenFileLimit();
  testing::ChildProcess server("/proc/self/exe", std::vector<std::string>{"--serve"});
  std::string line;
  if (server.Started() && server.ReadLine(&line)) {
    serverPort = static_cast<uint16_t>(std::stoi(line));
  }
  PCS_INITSTRUCT settings{};
  settings.nLinkMode = PCS_LINK_LAN;
  settings.nProxyPort = 80;
  started = serverPort != 0 && pcs_start(&settings) == 1;

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace
}  // namespace pcs

int main(int argc, char** argv) { return pcs::Main(argc, argv); }

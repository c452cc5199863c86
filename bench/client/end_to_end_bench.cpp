// End to end: PCSSubmit until the request's final reply record, 5-byte Echo
// requests on fresh connections to the reference server on loopback, with 1,
// 16 and 128 requests in flight (one host thread each). Two floors against
// the same server in the same run:
//   BM_Pcs_Floor         a raw-socket client: the same request bytes in one
//                        send, then reading until the server closes;
//   BM_PcsVsCurl_Floor   libcurl's easy interface doing the same HTTP/1.0 POST
//                        with a fresh connection each time.
// BM_Pcs and BM_PcsVsCurl are the same subject, paired with one floor each.
// BM_MemoryPerRequest holds 1000 requests in flight at once and reports the
// resident memory they add, per request ("KiB_per_request").
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "pcs/client/net_outbound_service.h"
#include "pcs/client/service_manager.h"
#include "pcs/pcs_client.h"
#include "pcs/platform/open_file_limit.h"
#include "pcs/platform/socket.h"
#include "pcs/platform/thread.h"
#include "tests/support/request_trace.h"
#include "tests/support/resource_census.h"
#include "tools/server/reference_server.h"

namespace pcs {
namespace {

// The Echo request for "hello" as the library puts it on the wire.
std::string TaggedEchoBody() {
  std::string body;
  const auto field = [&body](const std::string& name, const std::string& value) {
    const auto n = static_cast<uint32_t>(name.size());
    const auto v = static_cast<uint32_t>(value.size());
    body.append(reinterpret_cast<const char*>(&n), 4);
    body += name;
    body.append(reinterpret_cast<const char*>(&v), 4);
    body += value;
  };
  field("PCS_IsBehindProxy", "NO");
  field("PCS_ServiceName", "Echo");
  field("PCS_ServiceData", "hello");
  return body;
}

std::string WholeRequest(uint16_t port) {
  const std::string body = TaggedEchoBody();
  return "POST http://127.0.0.1:" + std::to_string(port) +
         "/ HTTP/1.0\r\nUser-Agent: PCS/1.00\r\nContent-Type: application/tagged-data\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One server and one started library for the whole run.
struct Stage {
  Stage() {
    platform::RaiseOpenFileLimit();
    tools::ReferenceServerOptions options;
    options.threads = 4;
    options.slowPieceBytes = 256;
    options.slowPauseMs = 2000;
    server.Start(options);
    PCS_INITSTRUCT settings{};
    settings.nLinkMode = PCS_LINK_LAN;
    settings.nProxyPort = 80;
    started = PCSStart(&settings) == 1 && server.Port() != 0;
    request = WholeRequest(server.Port());
    curl_global_init(CURL_GLOBAL_ALL);
  }
  tools::ReferenceServer server;
  bool started = false;
  std::string request;
};

Stage& TheStage() {
  static Stage* stage = new Stage;
  return *stage;
}

// One request's end, awaited by the host thread that submitted it.
struct Waiter {
  std::mutex lock;
  std::condition_variable done;
  bool ended = false;
  bool replied = false;

  static void Callback(PCS_CALLBACKSTRUCT* record) {
    if (record->nReason != PCS_REASON_REPLY && record->nReason != PCS_REASON_FAILURE) return;
    auto* self = static_cast<Waiter*>(record->pUserData);
    std::lock_guard<std::mutex> hold(self->lock);
    self->ended = true;
    self->replied = record->nReason == PCS_REASON_REPLY && record->reply.nDataLen == 5;
    self->done.notify_one();
  }
};

void RunPcs(benchmark::State& state) {
  Stage& stage = TheStage();
  if (!stage.started) {
    state.SkipWithError("no server or library");
    return;
  }
  for (auto _ : state) {
    Waiter waiter;
    auto request = testing::NewRequest("127.0.0.1", stage.server.Port(), "Echo", "hello", nullptr);
    request->pfnCallback = &Waiter::Callback;
    request->pUserData = &waiter;
    if (PCSSubmit(request.get()) == 0) {
      state.SkipWithError("not taken");
      break;
    }
    request.release();
    std::unique_lock<std::mutex> hold(waiter.lock);
    waiter.done.wait(hold, [&] { return waiter.ended; });
    if (!waiter.replied) {
      state.SkipWithError("no reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Pcs(benchmark::State& state) { RunPcs(state); }
void BM_PcsVsCurl(benchmark::State& state) { RunPcs(state); }

void BM_Pcs_Floor(benchmark::State& state) {
  Stage& stage = TheStage();
  const std::string& bytes = stage.request;
  char buffer[4096];
  for (auto _ : state) {
    platform::SocketHandle socket = platform::SocketEndpointNew();
    bool ok =
        platform::SocketOpen(socket) &&
        platform::SocketConnect(socket, platform::kLoopbackAddress, stage.server.Port()) == 1 &&
        platform::SocketSend(socket, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
            static_cast<int32_t>(bytes.size());
    size_t received = 0;
    while (ok) {
      const int32_t n = platform::SocketReceive(socket, buffer, sizeof buffer);
      if (n <= 0) break;
      received += static_cast<size_t>(n);
    }
    platform::SocketClose(socket);
    platform::SocketEndpointFree(socket);
    if (!ok || received == 0) {
      state.SkipWithError("raw exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_PcsVsCurl_Floor(benchmark::State& state) {
  Stage& stage = TheStage();
  const std::string body = TaggedEchoBody();
  const std::string url = "http://127.0.0.1:" + std::to_string(stage.server.Port()) + "/";
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/tagged-data");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "PCS/1.00");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  for (auto _ : state) {
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      state.SkipWithError("curl exchange failed");
      break;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations());
}

#define PCS_IN_FLIGHT(name) BENCHMARK(name)->UseRealTime()->Threads(1)->Threads(16)->Threads(128)
PCS_IN_FLIGHT(BM_Pcs);
PCS_IN_FLIGHT(BM_Pcs_Floor);
PCS_IN_FLIGHT(BM_PcsVsCurl);
PCS_IN_FLIGHT(BM_PcsVsCurl_Floor);

void BM_MemoryPerRequest(benchmark::State& state) {
  Stage& stage = TheStage();
  constexpr size_t kInFlight = 1000;
  double perRequest = 0;
  for (auto _ : state) {
    std::vector<testing::RequestTrace> traces(kInFlight);
    const long before = testing::ResidentBytes();
    for (auto& trace : traces) {
      auto request = testing::NewRequest("127.0.0.1", stage.server.Port(), "Slow", "512", &trace);
      if (PCSSubmit(request.get()) != 0) request.release();
    }
    // Every request holds its connection while the reply's second piece waits.
    while (stage.server.OpenConnections() < kInFlight) platform::ThreadSleep(1);
    const long during = testing::ResidentBytes();
    perRequest = static_cast<double>(during - before) / kInFlight / 1024.0;
    for (auto& trace : traces) trace.WaitFinal(60000);
    while (TheServiceManager().Outbound().IsBusy() != 0) platform::ThreadSleep(1);
  }
  state.counters["KiB_per_request"] = perRequest;
}
BENCHMARK(BM_MemoryPerRequest)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace pcs

PCS_BENCHMARK_MAIN();

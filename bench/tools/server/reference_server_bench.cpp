// The reference server's own request rate, so that a benchmark of the library
// against it can tell that the server is not what limits it. A raw-socket
// client sends a 5-byte Echo request on a fresh connection each time and reads
// the reply until the server closes, with 1, 16 and 128 requests in flight
// (one client thread each); items per second is requests per second.
//
// The floor is the least any server does for such a request on as many
// threads: take the connection, read the known number of request bytes, send
// a canned reply and close, with blocking calls and no parsing at all.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "pcs/platform/open_file_limit.h"
#include "pcs/platform/socket.h"
#include "tests/support/raw_connection.h"
#include "tools/server/reference_server.h"

namespace pcs {
namespace {

constexpr int32_t kServerThreads = tools::ReferenceServerOptions{}.threads;

const std::string& EchoRequest() {
  static const std::string request = testing::PcsRequestBytes(1, "Echo", "hello");
  return request;
}

const std::string& EchoReply() {
  static const std::string reply =
      "HTTP/1.0 200 OK\r\nServer: PCS/1.00\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: 5\r\n\r\nhello";
  return reply;
}

// The server under measurement, with its default options; one for the whole run.
uint16_t ReferenceServerPort() {
  static tools::ReferenceServer* server = [] {
    platform::RaiseOpenFileLimit();
    auto* started = new tools::ReferenceServer();
    return started->Start({}) ? started : nullptr;
  }();
  return server != nullptr ? server->Port() : 0;
}

// The floor's server: blocking threads that each serve one connection at a
// time with nothing but the calls a reply needs.
class CannedReplyServer {
 public:
  explicit CannedReplyServer(int32_t threads) : listener_(platform::SocketEndpointNew()) {
    if (!platform::SocketOpen(listener_) ||
        !platform::SocketListen(listener_, platform::kLoopbackAddress, 0, 4096)) {
      return;
    }
    port_ = platform::SocketLocalPort(listener_);
    for (int32_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Serve(); });
  }
  ~CannedReplyServer() {
    stopping_ = true;
    platform::SocketClose(listener_);
    for (std::thread& worker : workers_) worker.join();
    platform::SocketEndpointFree(listener_);
  }
  CannedReplyServer(const CannedReplyServer&) = delete;
  CannedReplyServer& operator=(const CannedReplyServer&) = delete;

  uint16_t Port() const { return port_; }

 private:
  void Serve() {
    platform::SocketHandle session = platform::SocketEndpointNew();
    char buffer[4096];
    const std::string& reply = EchoReply();
    while (!stopping_ && platform::SocketAccept(listener_, session)) {
      size_t received = 0;
      while (received < EchoRequest().size()) {
        const int32_t count = platform::SocketReceive(session, buffer, sizeof buffer);
        if (count <= 0) break;
        received += static_cast<size_t>(count);
      }
      platform::SocketSend(session, reply.data(), static_cast<uint32_t>(reply.size()));
      platform::SocketClose(session);
    }
    platform::SocketEndpointFree(session);
  }

  platform::SocketHandle listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> workers_;
};

uint16_t CannedReplyServerPort() {
  static CannedReplyServer* server = new CannedReplyServer(kServerThreads);
  return server->Port();
}

// One request on a fresh connection: 1 when the whole reply came.
int OneRequest(platform::SocketHandle endpoint, uint16_t port) {
  const std::string& request = EchoRequest();
  char reply[4096];
  size_t received = 0;
  const int sent =
      platform::SocketOpen(endpoint) &&
      platform::SocketConnect(endpoint, platform::kLoopbackAddress, port) == 1 &&
      platform::SocketSend(endpoint, request.data(), static_cast<uint32_t>(request.size())) ==
          static_cast<int32_t>(request.size());
  while (sent) {
    const int32_t count = platform::SocketReceive(endpoint, reply, sizeof reply);
    if (count <= 0) break;
    received += static_cast<size_t>(count);
  }
  platform::SocketClose(endpoint);
  return sent && received == EchoReply().size() ? 1 : 0;
}

void RunClient(benchmark::State& state, uint16_t port) {
  platform::SocketHandle endpoint = platform::SocketEndpointNew();
  if (port == 0 || endpoint == nullptr) state.SkipWithError("no server to measure");
  for (auto _ : state) {
    if (!OneRequest(endpoint, port)) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  platform::SocketEndpointFree(endpoint);
  state.SetItemsProcessed(state.iterations());
}

void BM_EchoOnFreshConnections(benchmark::State& state) { RunClient(state, ReferenceServerPort()); }

void BM_EchoOnFreshConnections_Floor(benchmark::State& state) {
  RunClient(state, CannedReplyServerPort());
}

BENCHMARK(BM_EchoOnFreshConnections)->Threads(1)->Threads(16)->Threads(128)->UseRealTime();
BENCHMARK(BM_EchoOnFreshConnections_Floor)->Threads(1)->Threads(16)->Threads(128)->UseRealTime();

}  // namespace
}  // namespace pcs

PCS_BENCHMARK_MAIN()

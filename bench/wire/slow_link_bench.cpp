// Connect and exchange over a link with real latency, PCS against floors that
// use the platform layer alone, and plain runs of whole exchanges for counting
// their system calls. One program in three roles:
//
// ADDRESS is a numeric IPv4 address or an IPv6 one in brackets.
//
//   slow_link_bench --serve=ADDRESS:PORT
//     The reference peer. Prints the port it listens on (PORT 0: one the
//     system picks), then takes one connection at a time: reads the whole
//     request (the head, then as many body bytes as its Content-Length says),
//     answers with the small Echo reply in one send and closes. Ends after
//     kPeerIdleMs without a connection, or when stopped.
//
//   slow_link_bench --peer=ADDRESS:PORT [benchmark flags]
//     BM_Connect: ConnectWithTimeout (30 s in steps of 250 ms, as a worker
//     connects), against a blocking connect. BM_Exchange: Exchange from the
//     request sent to the reply read, on a connection made beforehand, against
//     a client that sends the same request bytes in one send and receives the
//     reply. Each repetition times one connect or one exchange, so the medians
//     are those of single operations.
//
//   slow_link_bench --peer=ADDRESS:PORT --run=pcs|floor --count=N
//     N whole exchanges one after the other (connect, exchange, close), PCS's
//     or the floor's, and nothing else; for strace.
//
// bench/wire/slow_link.sh runs the peer and the benchmarks on the two sides
// of a delayed link; bench/wire/exchange_calls.sh counts the system calls of
// one small exchange on loopback.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/ratio_reporter.h"
#include "pcs/platform/name_lookup.h"
#include "pcs/platform/socket.h"
#include "pcs/wire/exchange.h"
#include "pcs/wire/http_request.h"
#include "pcs/wire/tagged_data.h"

namespace pcs {
namespace {

constexpr int kRepetitions = 25;
constexpr int32_t kPeerIdleMs = 120000;
constexpr uint32_t kConnectTotalMs = 30000;
constexpr uint32_t kConnectStepMs = 250;

// The reply of a PCS server to the Echo request with the data hello.
const std::string kReply = "HTTP/1.0 200 OK\r\nServer: PCS/1.00\r\nContent-Length: 5\r\n\r\nhello";

// Where the benchmarks find the peer.
std::string peerHost;
uint16_t peerPort = 0;

char* HeapText(const char* text) {
  const size_t length = std::strlen(text);
  char* copy = new char[length + 1];
  std::memcpy(copy, text, length + 1);
  return copy;
}

// "ADDRESS:PORT" into its parts (an IPv6 address in brackets, which it
// keeps). 1 when both are there and the port fits.
int SplitHostPort(const std::string& text, std::string* host, uint16_t* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (end == text.c_str() + colon + 1 || *end != '\0' || value < 0 || value > 0xFFFF) return 0;
  *host = text.substr(0, colon);
  *port = static_cast<uint16_t>(value);
  return 1;
}

// An endpoint that frees itself.
class Endpoint {
 public:
  Endpoint() : handle_(platform::SocketEndpointNew()) {}
  ~Endpoint() { platform::SocketEndpointFree(handle_); }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  platform::SocketHandle get() const { return handle_; }

 private:
  platform::SocketHandle handle_;
};

int SendWhole(platform::SocketHandle endpoint, const char* data, size_t length) {
  while (length > 0) {
    const int32_t sent = platform::SocketSend(endpoint, data, static_cast<uint32_t>(length));
    if (sent <= 0) return 0;
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return 1;
}

// The body length a request head announces, or 0.
size_t AnnouncedLength(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr char kName[] = "\r\ncontent-length:";
  const size_t at = lower.find(kName);
  if (at == std::string::npos) return 0;
  const long long value = std::atoll(head.c_str() + at + sizeof kName - 1);
  return value > 0 ? static_cast<size_t>(value) : 0;
}

// Reads until the head and the body it announces are in, or the client stops.
void ReadRequest(platform::SocketHandle session) {
  std::string bytes;
  size_t wanted = std::string::npos;
  char buffer[4096];
  while (wanted == std::string::npos || bytes.size() < wanted) {
    const int32_t received = platform::SocketReceive(session, buffer, sizeof buffer);
    if (received <= 0) return;
    bytes.append(buffer, static_cast<size_t>(received));
    if (wanted == std::string::npos) {
      const size_t end = bytes.find("\r\n\r\n");
      if (end != std::string::npos) wanted = end + 4 + AnnouncedLength(bytes.substr(0, end + 2));
    }
  }
}

int Serve(const std::string& host, uint16_t port) {
  platform::SocketAddress address;
  Endpoint listener;
  if (!platform::ReadLiteralAddress(host.c_str(), &address) ||
      !platform::SocketOpen(listener.get(), 0, address.family) ||
      !platform::SocketListenAddress(listener.get(), address, port, 16)) {
    std::fprintf(stderr, "slow_link_bench: cannot listen on %s:%u\n", host.c_str(), port);
    return 1;
  }
  std::printf("%u\n", platform::SocketLocalPort(listener.get()));
  std::fflush(stdout);
  Endpoint session;
  while (platform::SocketWaitReadable(listener.get(), kPeerIdleMs) == 1) {
    if (!platform::SocketAccept(listener.get(), session.get())) return 1;
    ReadRequest(session.get());
    SendWhole(session.get(), kReply.data(), kReply.size());
    platform::SocketClose(session.get());
  }
  return 0;
}

// The Echo request with the data hello, addressed to the peer.
void FillEchoRequest(CPCSRequest* request) {
  request->pszHost = HeapText(peerHost.c_str());
  request->nPort = peerPort;
  request->pszServiceName = HeapText("Echo");
  request->pData = reinterpret_cast<uint8_t*>(HeapText("hello"));
  request->nDataLen = 5;
}

// The bytes Exchange puts on the wire for the request, composed by the same
// operations.
std::string RequestBytes(const CPCSRequest& request) {
  TaggedData body;
  if (!body.Add("PCS_IsBehindProxy", "NO", 2) || !body.Add("PCS_ServiceName", "Echo", 4) ||
      !body.Add("PCS_ServiceData", request.pData, request.nDataLen)) {
    return {};
  }
  const ByteString line = ComposeRequestLine(request);
  const ByteString headers =
      ComposeHeaders(ByteString(), ByteString(), 0, static_cast<int32_t>(body.Size()));
  std::string bytes(line.Text(), line.Length());
  bytes.append(headers.Text(), headers.Length());
  bytes += "\r\n";
  bytes.append(reinterpret_cast<const char*>(body.Bytes()), body.Size());
  return bytes;
}

int PcsConnect(SocketConnection& connection) {
  return ConnectWithTimeout(connection, peerHost.c_str(), peerPort, kConnectTotalMs, kConnectStepMs,
                            nullptr);
}

int PcsExchange(SocketConnection& connection, const CPCSRequest& request) {
  ExchangeStatus status = STATUS_FAILED;
  return Exchange(connection, 0, ByteString(), ByteString(), request, &status) == 1 &&
         status == STATUS_OK;
}

int FloorConnect(platform::SocketHandle endpoint) {
  platform::SocketAddress address;
  return platform::ReadLiteralAddress(peerHost.c_str(), &address) &&
         platform::SocketOpen(endpoint, 0, address.family) &&
         platform::SocketConnectAddress(endpoint, address, peerPort) == 1;
}

// One send of the request, then receives until the whole reply is in.
int FloorExchange(platform::SocketHandle endpoint, const std::string& request) {
  if (platform::SocketSend(endpoint, request.data(), static_cast<uint32_t>(request.size())) !=
      static_cast<int32_t>(request.size())) {
    return 0;
  }
  char reply[4096];
  size_t received = 0;
  while (received < kReply.size()) {
    const int32_t count = platform::SocketReceive(endpoint, reply, sizeof reply);
    if (count <= 0) return 0;
    received += static_cast<size_t>(count);
  }
  return received == kReply.size();
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Connect(benchmark::State& state) {
  for (auto _ : state) {
    SocketConnection connection;
    const auto start = std::chrono::steady_clock::now();
    const int connected = PcsConnect(connection);
    state.SetIterationTime(SecondsSince(start));
    if (!connected) {
      state.SkipWithError("no connection to the peer");
      break;
    }
  }
}

void BM_Connect_Floor(benchmark::State& state) {
  Endpoint endpoint;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int connected = FloorConnect(endpoint.get());
    state.SetIterationTime(SecondsSince(start));
    platform::SocketClose(endpoint.get());
    if (!connected) {
      state.SkipWithError("no connection to the peer");
      break;
    }
  }
}

void BM_Exchange(benchmark::State& state) {
  CPCSRequest request;
  FillEchoRequest(&request);
  for (auto _ : state) {
    SocketConnection connection;
    if (!PcsConnect(connection)) {
      state.SkipWithError("no connection to the peer");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    const int exchanged = PcsExchange(connection, request);
    state.SetIterationTime(SecondsSince(start));
    if (!exchanged) {
      state.SkipWithError("the exchange failed");
      break;
    }
  }
}

void BM_Exchange_Floor(benchmark::State& state) {
  CPCSRequest request;
  FillEchoRequest(&request);
  const std::string bytes = RequestBytes(request);
  Endpoint endpoint;
  for (auto _ : state) {
    if (bytes.empty() || !FloorConnect(endpoint.get())) {
      state.SkipWithError("no connection to the peer");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    const int exchanged = FloorExchange(endpoint.get(), bytes);
    state.SetIterationTime(SecondsSince(start));
    platform::SocketClose(endpoint.get());
    if (!exchanged) {
      state.SkipWithError("the floor's exchange failed");
      break;
    }
  }
}

void SingleOperations(benchmark::internal::Benchmark* benchmark) {
  benchmark->UseManualTime()
      ->Iterations(1)
      ->Repetitions(kRepetitions)
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Connect)->Apply(SingleOperations);
BENCHMARK(BM_Connect_Floor)->Apply(SingleOperations);
BENCHMARK(BM_Exchange)->Apply(SingleOperations);
BENCHMARK(BM_Exchange_Floor)->Apply(SingleOperations);

// N whole exchanges, PCS's or the floor's. 0 when all of them succeeded.
int RunExchanges(const std::string& subject, long count) {
  CPCSRequest request;
  FillEchoRequest(&request);
  const std::string bytes = RequestBytes(request);
  Endpoint endpoint;
  for (long i = 0; i < count; ++i) {
    int ok = 0;
    if (subject == "pcs") {
      SocketConnection connection;
      ok = PcsConnect(connection) && PcsExchange(connection, request);
    } else {
      ok = FloorConnect(endpoint.get()) && FloorExchange(endpoint.get(), bytes);
      platform::SocketClose(endpoint.get());
    }
    if (!ok) {
      std::fprintf(stderr, "slow_link_bench: exchange %ld failed\n", i + 1);
      return 1;
    }
  }
  return 0;
}

// The value of --name=VALUE, taken out of the arguments, or empty.
std::string TakeFlag(int* argc, char** argv, const char* name) {
  const std::string prefix = std::string("--") + name + "=";
  std::string value;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      value = argv[i] + prefix.size();
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return value;
}

int Main(int argc, char** argv) {
  const std::string serve = TakeFlag(&argc, argv, "serve");
  const std::string peer = TakeFlag(&argc, argv, "peer");
  const std::string run = TakeFlag(&argc, argv, "run");
  const std::string count = TakeFlag(&argc, argv, "count");
  std::string host;
  uint16_t port = 0;
  if (!serve.empty()) {
    if (!SplitHostPort(serve, &host, &port)) {
      std::fprintf(stderr, "slow_link_bench: --serve=ADDRESS:PORT\n");
      return 2;
    }
    return Serve(host, port);
  }
  if (!SplitHostPort(peer, &peerHost, &peerPort) || peerPort == 0) {
    std::fprintf(stderr, "slow_link_bench: --peer=ADDRESS:PORT or --serve=ADDRESS:PORT\n");
    return 2;
  }
  if (!run.empty()) {
    if (run != "pcs" && run != "floor") {
      std::fprintf(stderr, "slow_link_bench: --run=pcs or --run=floor\n");
      return 2;
    }
    return RunExchanges(run, std::atol(count.c_str()));
  }
  ::benchmark::Initialize(&argc, argv);
  if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  ::benchmark::RunSpecifiedBenchmarks(&reporter);
  ::benchmark::Shutdown();
  return 0;
}

}  // namespace
}  // namespace pcs

int main(int argc, char** argv) { return pcs::Main(argc, argv); }

// End to end: one 5-byte Echo request on a fresh connection, from its submit
// until its result is back with the thread that submitted it, with 1, 16, 128
// and 1000 requests in flight (one submitting thread each). Four clients in
// the same run, against one loopback server in a child process that is not
// the limit (bench/support/echo_http_server.h):
//   BM_Pcs             the library: PCSSubmit, then the request's final record;
//   BM_CurlEasyThread  a std::thread per request running libcurl's easy
//                      interface, its result handed back to the submitter;
//   BM_CurlMulti       libcurl's multi interface on one event thread, fed by a
//                      queue from the submitting threads;
//   BM_Raw             the floor: a blocking raw-socket client sending the same
//                      request bytes in one send and reading until the close.
// Counters: requests per second; CPU seconds of this process (the server is
// left out) per 10,000 requests; p50 and p99 latency at 1 in flight. BM_Counts
// runs each client for a fixed number of requests at 1 in flight and counts
// per request the process's allocations and the library's semaphore
// operations. The summary at the end gives the ratios that the targets are
// stated in, whether each target is met, and checks that the server was not
// the limit: the raw floor must reach at least twice the best subject at
// every level with more than one request in flight.
// BM_MemoryPerRequest holds 1000 requests in flight at once against the
// in-process reference server and reports the resident memory they add, per
// request ("KiB_per_request").
//
// Other modes of the same program:
//   --serve[=threads]          only the server: prints its port, serves until ended
//   --peer=PORT                use a server that runs already
//   --run=SUBJECT --count=N    N requests of one client (pcs, easy, multi, raw)
//                              at 1 in flight and nothing else, for
//                              bench/client/end_to_end_calls.sh to count the
//                              system calls of.
// Take medians with --benchmark_repetitions=5.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/allocation_count.h"
#include "bench/support/echo_http_server.h"
#include "bench/support/semaphore_count.h"
#include "pcs/client/net_outbound_service.h"
#include "pcs/client/service_manager.h"
#include "pcs/pcs_client.h"
#include "pcs/platform/open_file_limit.h"
#include "pcs/platform/socket.h"
#include "pcs/platform/thread.h"
#include "tests/support/child_process.h"
#include "tests/support/request_trace.h"
#include "tests/support/resource_census.h"
#include "tools/server/reference_server.h"

namespace pcs {
namespace {

constexpr int kServerThreads = 8;
constexpr int kCountedRequests = 2000;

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

// What every client of the run shares: the server's port, the raw request,
// the body and URL for libcurl. Set by main before any benchmark runs.
struct Stage {
  uint16_t port = 0;
  bool started = false;
  std::string request;
  std::string body;
  std::string url;
};

Stage stage;

// One request's end, awaited by the thread that submitted it.
struct Waiter {
  std::mutex lock;
  std::condition_variable done;
  bool ended = false;
  bool ok = false;

  void End(bool succeeded) {
    std::lock_guard<std::mutex> hold(lock);
    ended = true;
    ok = succeeded;
    done.notify_one();
  }
  bool Wait() {
    std::unique_lock<std::mutex> hold(lock);
    done.wait(hold, [this] { return ended; });
    ended = false;
    return ok;
  }
};

class Client {
 public:
  virtual ~Client() = default;
  // One request, from its submit until its result is back here; true when it
  // brought the 5-byte reply.
  virtual bool Request() = 0;
};

class PcsClient : public Client {
 public:
  bool Request() override {
    auto request = testing::NewRequest("127.0.0.1", stage.port, "Echo", "hello", nullptr);
    request->pfnCallback = &Callback;
    request->pUserData = &waiter_;
    if (PCSSubmit(request.get()) == 0) return false;
    request.release();
    return waiter_.Wait();
  }

 private:
  static void Callback(PCS_CALLBACKSTRUCT* record) {
    if (record->nReason != PCS_REASON_REPLY && record->nReason != PCS_REASON_FAILURE) return;
    static_cast<Waiter*>(record->pUserData)
        ->End(record->nReason == PCS_REASON_REPLY && record->reply.nDataLen == 5);
  }

  Waiter waiter_;
};

class RawClient : public Client {
 public:
  bool Request() override {
    const std::string& bytes = stage.request;
    platform::SocketHandle socket = platform::SocketEndpointNew();
    bool ok = platform::SocketOpen(socket) &&
              platform::SocketConnect(socket, platform::kLoopbackAddress, stage.port) == 1 &&
              platform::SocketSend(socket, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
                  static_cast<int32_t>(bytes.size());
    size_t received = 0;
    while (ok) {
      const int32_t n = platform::SocketReceive(socket, buffer_, sizeof buffer_);
      if (n <= 0) break;
      received += static_cast<size_t>(n);
    }
    platform::SocketClose(socket);
    platform::SocketEndpointFree(socket);
    return ok && received != 0;
  }

 private:
  char buffer_[4096];
};

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// An easy handle set up for the Echo POST on a fresh connection each time.
class CurlHandle {
 public:
  CurlHandle() : curl_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "Content-Type: application/tagged-data");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_URL, stage.url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, "PCS/1.00");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, stage.body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(stage.body.size()));
    curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Discard);
  }
  ~CurlHandle() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(headers_);
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;

  CURL* Get() const { return curl_; }
  // Whether the finished transfer brought the 5-byte 200 reply.
  bool Replied() const {
    long status = 0;
    curl_off_t size = 0;
    return curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200 &&
           curl_easy_getinfo(curl_, CURLINFO_SIZE_DOWNLOAD_T, &size) == CURLE_OK && size == 5;
  }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

// Each request's thread makes, uses and frees its own easy handle, as a
// thread that owns one transfer does.
class CurlEasyThreadClient : public Client {
 public:
  bool Request() override {
    bool ok = false;
    std::thread transfer([&ok] {
      CurlHandle handle;
      ok = curl_easy_perform(handle.Get()) == CURLE_OK && handle.Replied();
    });
    transfer.join();
    return ok;
  }
};

// libcurl's multi interface on one event thread; submitters queue their
// handles and wake it.
class CurlLoop {
 public:
  CurlLoop() : multi_(curl_multi_init()), thread_([this] { Run(); }) {}
  ~CurlLoop() {
    stop_ = true;
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;

  struct Job {
    CurlHandle* handle;
    Waiter* waiter;
  };

  void Submit(Job* job) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      queue_.push_back(job);
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void Run() {
    std::vector<Job*> taken;
    while (!stop_) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        taken.assign(queue_.begin(), queue_.end());
        queue_.clear();
      }
      for (Job* job : taken) {
        curl_easy_setopt(job->handle->Get(), CURLOPT_PRIVATE, job);
        curl_multi_add_handle(multi_, job->handle->Get());
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Job* job = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &job);
        const bool ok = message->data.result == CURLE_OK && job->handle->Replied();
        curl_multi_remove_handle(multi_, message->easy_handle);
        job->waiter->End(ok);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_;
  std::mutex lock_;
  std::deque<Job*> queue_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

CurlLoop* curlLoop = nullptr;

class CurlMultiClient : public Client {
 public:
  bool Request() override {
    CurlLoop::Job job{&handle_, &waiter_};
    curlLoop->Submit(&job);
    return waiter_.Wait();
  }

 private:
  CurlHandle handle_;
  Waiter waiter_;
};

enum class Subject { kPcs, kCurlEasyThread, kCurlMulti, kRaw };

struct SubjectName {
  Subject subject;
  const char* benchmark;  // its name in the run
  const char* label;      // its name on the command line and in the summary
};

constexpr SubjectName kSubjects[] = {
    {Subject::kPcs, "BM_Pcs", "pcs"},
    {Subject::kCurlEasyThread, "BM_CurlEasyThread", "easy"},
    {Subject::kCurlMulti, "BM_CurlMulti", "multi"},
    {Subject::kRaw, "BM_Raw", "raw"},
};

std::unique_ptr<Client> MakeClient(Subject subject) {
  switch (subject) {
    case Subject::kPcs:
      return std::make_unique<PcsClient>();
    case Subject::kCurlEasyThread:
      return std::make_unique<CurlEasyThreadClient>();
    case Subject::kCurlMulti:
      return std::make_unique<CurlMultiClient>();
    case Subject::kRaw:
      return std::make_unique<RawClient>();
  }
  return nullptr;
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

using Clock = std::chrono::steady_clock;

void RunSubject(benchmark::State& state, Subject subject) {
  if (!stage.started) {
    state.SkipWithError("no server or library");
    return;
  }
  std::unique_ptr<Client> client = MakeClient(subject);
  const bool timed = state.threads() == 1;
  std::vector<double> latencies;
  if (timed) latencies.reserve(1 << 16);
  // The process's CPU from before every thread's first request until after
  // every thread's last: each loop starts and ends at a barrier of all.
  const double cpuBefore = state.thread_index() == 0 ? ProcessCpuSeconds() : 0;
  for (auto _ : state) {
    const Clock::time_point start = timed ? Clock::now() : Clock::time_point();
    if (!client->Request()) {
      state.SkipWithError("a request failed");
      break;
    }
    if (timed) {
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0) return;
  const double requests = static_cast<double>(state.iterations()) * state.threads();
  if (requests > 0) {
    state.counters["cpu_s_per_10k"] = (ProcessCpuSeconds() - cpuBefore) / requests * 10000;
  }
  if (timed && !latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] =
        latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
}

struct Counts {
  double allocations = 0;
  double semaphoreOperations = 0;
  bool ok = false;
};

// `count` requests one after another, after a few that warm up; the counts
// per request.
Counts CountRequests(Subject subject, int count) {
  std::unique_ptr<Client> client = MakeClient(subject);
  Counts counts;
  for (int i = 0; i < 20; ++i) {
    if (!client->Request()) return counts;
  }
  const uint64_t allocations = bench::AllocationsCounted();
  const uint64_t operations = bench::SemaphoreOperationsCounted();
  bench::CountAllocations(true);
  bench::CountSemaphoreOperations(true);
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) ok = client->Request();
  // A worker's last steps come after its final record.
  while (subject == Subject::kPcs && TheServiceManager().Outbound().IsBusy() != 0) {
    platform::ThreadSleep(1);
  }
  platform::ThreadSleep(20);
  bench::CountAllocations(false);
  bench::CountSemaphoreOperations(false);
  counts.ok = ok;
  counts.allocations =
      static_cast<double>(bench::AllocationsCounted() - allocations) / static_cast<double>(count);
  counts.semaphoreOperations =
      static_cast<double>(bench::SemaphoreOperationsCounted() - operations) /
      static_cast<double>(count);
  return counts;
}

void BM_Counts(benchmark::State& state, Subject subject) {
  if (!stage.started) {
    state.SkipWithError("no server or library");
    return;
  }
  Counts counts;
  for (auto _ : state) counts = CountRequests(subject, kCountedRequests);
  if (!counts.ok) state.SkipWithError("a request failed");
  state.counters["allocs_per_req"] = counts.allocations;
  state.counters["sem_ops_per_req"] = counts.semaphoreOperations;
}

void BM_MemoryPerRequest(benchmark::State& state) {
  static tools::ReferenceServer* server = [] {
    auto* made = new tools::ReferenceServer;
    tools::ReferenceServerOptions options;
    options.threads = 4;
    options.slowPieceBytes = 256;
    options.slowPauseMs = 2000;
    made->Start(options);
    return made;
  }();
  if (!stage.started || server->Port() == 0) {
    state.SkipWithError("no server or library");
    return;
  }
  constexpr size_t kInFlight = 1000;
  double perRequest = 0;
  for (auto _ : state) {
    std::vector<testing::RequestTrace> traces(kInFlight);
    const long before = testing::ResidentBytes();
    for (auto& trace : traces) {
      auto request = testing::NewRequest("127.0.0.1", server->Port(), "Slow", "512", &trace);
      if (PCSSubmit(request.get()) != 0) request.release();
    }
    // Every request holds its connection while the reply's second piece waits.
    while (server->OpenConnections() < kInFlight) platform::ThreadSleep(1);
    const long during = testing::ResidentBytes();
    perRequest = static_cast<double>(during - before) / kInFlight / 1024.0;
    for (auto& trace : traces) trace.WaitFinal(60000);
    while (TheServiceManager().Outbound().IsBusy() != 0) platform::ThreadSleep(1);
  }
  state.counters["KiB_per_request"] = perRequest;
}

// The console table, then the summary of the figures the targets are stated in.
class EndToEndReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && run.run_type != Run::RT_Iteration) continue;
      const Key key{run.run_name.function_name, static_cast<int>(run.threads)};
      if (!median && medians_.count(key) != 0) continue;
      if (median) medians_[key] = true;
      auto& figures = figures_[key];
      for (const auto& [name, counter] : run.counters) figures[name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const int levels[] = {1, 16, 128, 1000};
    std::printf("\nrequests per second (and ratios of PCS to each client)\n");
    std::printf("%9s %10s %10s %10s %10s %9s %9s %9s %15s\n", "in flight", "pcs", "easy", "multi",
                "raw", "/multi", "/easy", "/raw", "raw/best");
    for (int level : levels) {
      const double pcs = Figure("BM_Pcs", level, "items_per_second");
      const double easy = Figure("BM_CurlEasyThread", level, "items_per_second");
      const double multi = Figure("BM_CurlMulti", level, "items_per_second");
      const double raw = Figure("BM_Raw", level, "items_per_second");
      if (pcs + easy + multi + raw == 0) continue;
      const double best = std::max({pcs, easy, multi});
      const double headroom = Ratio(raw, best);
      // One request at a time measures latency, which no server makes twice as short.
      const char* verdict = level == 1 ? "n/a" : headroom >= 2 ? "ok" : "SERVER-LIMITED";
      std::printf("%9d %10.0f %10.0f %10.0f %10.0f %8.2fx %8.2fx %8.2fx %6.2fx %s\n", level, pcs,
                  easy, multi, raw, Ratio(pcs, multi), Ratio(pcs, easy), Ratio(pcs, raw), headroom,
                  verdict);
    }
    std::printf("\nCPU seconds per 10,000 requests (server excluded)\n");
    std::printf("%9s %10s %10s %10s %10s %9s\n", "in flight", "pcs", "easy", "multi", "raw",
                "pcs/multi");
    for (int level : levels) {
      const double pcs = Figure("BM_Pcs", level, "cpu_s_per_10k");
      const double easy = Figure("BM_CurlEasyThread", level, "cpu_s_per_10k");
      const double multi = Figure("BM_CurlMulti", level, "cpu_s_per_10k");
      const double raw = Figure("BM_Raw", level, "cpu_s_per_10k");
      if (pcs + easy + multi + raw == 0) continue;
      std::printf("%9d %10.2f %10.2f %10.2f %10.2f %8.2fx\n", level, pcs, easy, multi, raw,
                  Ratio(pcs, multi));
    }
    std::printf("\nlatency at 1 in flight, microseconds\n");
    std::printf("%18s %10s %10s\n", "", "p50", "p99");
    for (const SubjectName& s : kSubjects) {
      std::printf("%18s %10.0f %10.0f\n", s.benchmark, Figure(s.benchmark, 1, "p50_us"),
                  Figure(s.benchmark, 1, "p99_us"));
    }
    std::printf("%18s %9.2fx %9.2fx\n", "pcs/raw",
                Ratio(Figure("BM_Pcs", 1, "p50_us"), Figure("BM_Raw", 1, "p50_us")),
                Ratio(Figure("BM_Pcs", 1, "p99_us"), Figure("BM_Raw", 1, "p99_us")));
    std::printf("\ntargets\n");
    for (int level : levels) {
      const double pcs = Figure("BM_Pcs", level, "items_per_second");
      if (pcs == 0) continue;
      const double toMulti = Ratio(pcs, Figure("BM_CurlMulti", level, "items_per_second"));
      const double toEasy = Ratio(pcs, Figure("BM_CurlEasyThread", level, "items_per_second"));
      const double cpu = Ratio(Figure("BM_Pcs", level, "cpu_s_per_10k"),
                               Figure("BM_CurlMulti", level, "cpu_s_per_10k"));
      Target(level, "req/s vs multi >= 1.0", toMulti, toMulti >= 1.0);
      Target(level, "req/s vs easy-per-thread >= 1.5", toEasy, toEasy >= 1.5);
      Target(level, "CPU vs multi <= 1.0", cpu, cpu <= 1.0);
      if (level == 1 || level >= 128) {
        const double least = level == 1 ? 0.8 : 0.6;
        const double toRaw = Ratio(pcs, Figure("BM_Raw", level, "items_per_second"));
        Target(level, level == 1 ? "req/s vs raw >= 0.8" : "req/s vs raw >= 0.6", toRaw,
               toRaw >= least);
      }
    }
    const double p50 = Ratio(Figure("BM_Pcs", 1, "p50_us"), Figure("BM_Raw", 1, "p50_us"));
    Target(1, "p50 vs raw <= 1.2", p50, p50 > 0 && p50 <= 1.2);
    std::printf("\nper request at 1 in flight\n");
    std::printf("%18s %12s %12s\n", "", "allocations", "semaphore");
    for (const SubjectName& s : kSubjects) {
      const std::string name = std::string("BM_Counts_") + s.label;
      if (figures_.count(Key{name, 1}) == 0) continue;
      std::printf("%18s %12.1f %12.1f\n", name.c_str(), Figure(name, 1, "allocs_per_req"),
                  Figure(name, 1, "sem_ops_per_req"));
    }
  }

 private:
  using Key = std::pair<std::string, int>;

  double Figure(const std::string& name, int threads, const std::string& counter) const {
    auto run = figures_.find(Key{name, threads});
    if (run == figures_.end()) return 0;
    auto value = run->second.find(counter);
    return value != run->second.end() ? value->second : 0;
  }
  static double Ratio(double a, double b) { return b > 0 ? a / b : 0; }
  static void Target(int level, const char* what, double ratio, bool met) {
    std::printf("%9d %-34s %6.2fx %s\n", level, what, ratio, met ? "met" : "MISSED");
  }

  std::map<Key, std::map<std::string, double>> figures_;
  std::map<Key, bool> medians_;
};

std::optional<std::string> Flag(int argc, char** argv, const char* name) {
  const size_t length = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, length) != 0) continue;
    if (argv[i][length] == '\0') return std::string();
    if (argv[i][length] == '=') return std::string(argv[i] + length + 1);
  }
  return std::nullopt;
}

// Drops this program's own flags, so that the benchmark library sees only its own.
void DropOwnFlags(int* argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const bool own = std::strncmp(argv[i], "--peer", 6) == 0;
    if (!own) argv[kept++] = argv[i];
  }
  *argc = kept;
}

int Main(int argc, char** argv) {
  if (auto threads = Flag(argc, argv, "--serve")) {
    return bench::RunEchoHttpServer(threads->empty() ? kServerThreads
                                                     : std::atoi(threads->c_str()));
  }
  platform::RaiseOpenFileLimit();
  curl_global_init(CURL_GLOBAL_ALL);
  std::unique_ptr<testing::ChildProcess> server;
  if (auto peer = Flag(argc, argv, "--peer")) {
    stage.port = static_cast<uint16_t>(std::atoi(peer->c_str()));
  } else {
    server = std::make_unique<testing::ChildProcess>("/proc/self/exe",
                                                     std::vector<std::string>{"--serve"});
    std::string line;
    if (server->Started() && server->ReadLine(&line)) {
      stage.port = static_cast<uint16_t>(std::atoi(line.c_str()));
    }
  }
  PCS_INITSTRUCT settings{};
  settings.nLinkMode = PCS_LINK_LAN;
  settings.nProxyPort = 80;
  stage.started = stage.port != 0 && PCSStart(&settings) == 1;
  stage.request = WholeRequest(stage.port);
  stage.body = TaggedEchoBody();
  stage.url = "http://127.0.0.1:" + std::to_string(stage.port) + "/";
  CurlLoop loop;
  curlLoop = &loop;

  if (auto run = Flag(argc, argv, "--run")) {
    const auto count = Flag(argc, argv, "--count");
    const int n = count ? std::atoi(count->c_str()) : 1000;
    for (const SubjectName& s : kSubjects) {
      if (*run != s.label) continue;
      if (!stage.started) return 1;
      std::unique_ptr<Client> client = MakeClient(s.subject);
      for (int i = 0; i < n; ++i) {
        if (!client->Request()) return 1;
      }
      while (s.subject == Subject::kPcs && TheServiceManager().Outbound().IsBusy() != 0) {
        platform::ThreadSleep(1);
      }
      return 0;
    }
    std::fprintf(stderr, "--run takes pcs, easy, multi or raw\n");
    return 2;
  }

  DropOwnFlags(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const SubjectName& s : kSubjects) {
    benchmark::RegisterBenchmark(s.benchmark, RunSubject, s.subject)
        ->UseRealTime()
        ->MinTime(0.5)
        ->Threads(1)
        ->Threads(16)
        ->Threads(128)
        ->Threads(1000);
  }
  for (const SubjectName& s : kSubjects) {
    benchmark::RegisterBenchmark((std::string("BM_Counts_") + s.label).c_str(), BM_Counts,
                                 s.subject)
        ->Iterations(1)
        ->Repetitions(1);
  }
  benchmark::RegisterBenchmark("BM_MemoryPerRequest", BM_MemoryPerRequest)
      ->UseRealTime()
      ->Iterations(1)
      ->Repetitions(1);
  EndToEndReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  curlLoop = nullptr;
  return 0;
}

}  // namespace
}  // namespace pcs

int main(int argc, char** argv) { return pcs::Main(argc, argv); }

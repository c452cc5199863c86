// Whole exchanges on loopback against floors that talk to the same scripted
// server with the platform layer alone:
// - a small Echo exchange on a fresh connection against a client that sends
//   the same request bytes in one send and reads until the server closes;
// - a 64 MiB reply through a spool file against a client that receives the
//   same bytes straight into a new mapped file of that size.
// The server sends each reply in one call from memory prepared beforehand and
// reads requests in large pieces, the same for subject and floor.
// The system calls of the small exchange, connect and close included, are
// counted by bench/wire/exchange_calls.sh: `strace -f -c` over a few hundred
// whole exchanges against a peer in a process of its own, less the same
// program making none, divided by the number of exchanges.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench/ratio_reporter.h"
#include "pcs/platform/file.h"
#include "pcs/platform/file_mapping.h"
#include "pcs/platform/socket.h"
#include "pcs/wire/exchange.h"
#include "tests/support/resource_census.h"
#include "tests/support/scripted_server.h"

namespace pcs {
namespace {

using testing::Head200;
using testing::ScriptedServer;

constexpr size_t kSpooledLength = size_t{64} << 20;

char* HeapText(const char* text, size_t length) {
  char* copy = new char[length + 1];
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// What the callback was given, as a host would take it: the progress so far
// and the length of the reply.
struct Seen {
  uint32_t done = 0;
  uint32_t replied = 0;

  static void Callback(PCS_CALLBACKSTRUCT* record) {
    auto* self = static_cast<Seen*>(record->pUserData);
    if (record->nReason == PCS_REASON_PROGRESS) self->done = record->progress.nDone;
    if (record->nReason == PCS_REASON_REPLY) self->replied = record->reply.nDataLen;
  }
};

// The Echo request with the data hello, addressed to the server itself.
void FillEchoRequest(CPCSRequest* request, Seen* seen) {
  request->pszHost = HeapText("127.0.0.1", 9);
  request->nPort = 80;
  request->pszServiceName = HeapText("Echo", 4);
  request->pData = reinterpret_cast<uint8_t*>(HeapText("hello", 5));
  request->nDataLen = 5;
  request->pfnCallback = &Seen::Callback;
  request->pUserData = seen;
}

// One whole exchange as a worker runs it: connect, exchange, close. 1 on success.
int RunExchange(uint16_t port, const CPCSRequest& request) {
  SocketConnection connection;
  if (ConnectWithTimeout(connection, "127.0.0.1", port, 30000, 250, nullptr) != 1) {
    return 0;
  }
  ExchangeStatus status = STATUS_FAILED;
  return Exchange(connection, 0, ByteString(), ByteString(), request, &status);
}

// The request bytes an exchange puts on the wire, as the server recorded them.
std::string RecordedRequest(const ScriptedServer& server, const CPCSRequest& request) {
  if (RunExchange(server.Port(), request) != 1 || !server.WaitForSessions(1)) return {};
  return server.Requests().at(0);
}

// Receives exactly `length` bytes into `area`. 1 when all came.
int ReceiveExactly(platform::SocketHandle endpoint, uint8_t* area, size_t length) {
  size_t received = 0;
  while (received < length) {
    const int32_t count = platform::SocketReceive(endpoint, area + received,
                                                  static_cast<uint32_t>(length - received));
    if (count <= 0) return 0;
    received += static_cast<size_t>(count);
  }
  return 1;
}

void BM_SmallExchange(benchmark::State& state) {
  ScriptedServer server({.reply = Head200(5) + "hello"});
  Seen seen;
  CPCSRequest request;
  FillEchoRequest(&request, &seen);
  for (auto _ : state) {
    if (RunExchange(server.Port(), request) != 1 || seen.replied != 5) {
      state.SkipWithError("the exchange failed");
      break;
    }
  }
}

void BM_SmallExchange_Floor(benchmark::State& state) {
  ScriptedServer server({.reply = Head200(5) + "hello"});
  Seen seen;
  CPCSRequest request;
  FillEchoRequest(&request, &seen);
  const std::string bytes = RecordedRequest(server, request);
  const size_t replyLength = Head200(5).size() + 5;
  platform::SocketHandle endpoint = platform::SocketEndpointNew();
  if (bytes.empty() || endpoint == nullptr) {
    state.SkipWithError("no request to send");
    platform::SocketEndpointFree(endpoint);
    return;
  }
  char reply[4096];
  for (auto _ : state) {
    size_t received = 0;
    int ok = platform::SocketOpen(endpoint) &&
             platform::SocketConnect(endpoint, platform::kLoopbackAddress, server.Port()) == 1 &&
             platform::SocketSend(endpoint, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
                 static_cast<int32_t>(bytes.size());
    while (ok) {
      const int32_t count = platform::SocketReceive(endpoint, reply, sizeof reply);
      if (count <= 0) break;
      received += static_cast<size_t>(count);
    }
    platform::SocketClose(endpoint);
    if (!ok || received != replyLength) {
      state.SkipWithError("the floor's exchange failed");
      break;
    }
  }
  platform::SocketEndpointFree(endpoint);
}

// The 64 MiB body: every byte tells where it belongs.
std::string SpooledReply() {
  std::string body(kSpooledLength, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  return Head200(kSpooledLength) + body;
}

void BM_SpooledReply(benchmark::State& state) {
  testing::ScratchFolder scratch;
  testing::TempFolderOverride folder(scratch.Path());
  ScriptedServer server({.reply = SpooledReply()});
  Seen seen;
  CPCSRequest request;
  FillEchoRequest(&request, &seen);
  for (auto _ : state) {
    if (RunExchange(server.Port(), request) != 1 || seen.replied != kSpooledLength) {
      state.SkipWithError("the exchange failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSpooledLength));
}

// The floor's side of one exchange with the spooled reply: connect, send the
// request bytes, take the head, whose length is known, and receive the body
// straight into `view`. 1 when all came.
int ReceiveIntoView(platform::SocketHandle endpoint, uint16_t port, const std::string& request,
                    uint8_t* view) {
  uint8_t head[256];
  const size_t headLength = Head200(kSpooledLength).size();
  const int ok =
      headLength <= sizeof head && platform::SocketOpen(endpoint) &&
      platform::SocketConnect(endpoint, platform::kLoopbackAddress, port) == 1 &&
      platform::SocketSend(endpoint, request.data(), static_cast<uint32_t>(request.size())) ==
          static_cast<int32_t>(request.size()) &&
      ReceiveExactly(endpoint, head, headLength) && ReceiveExactly(endpoint, view, kSpooledLength);
  platform::SocketClose(endpoint);
  return ok;
}

// A file of the body's length, made and mapped; released with the object.
class MappedFile {
 public:
  explicit MappedFile(const std::string& name) : name_(name) {
    platform::FileHandle sizing = platform::FileOpenWrite(name.c_str());
    const int sized = platform::FileSetLength(sizing, static_cast<int32_t>(kSpooledLength));
    platform::FileClose(sizing);
    if (!sized) return;
    file_ = platform::FileOpenReadWrite(name.c_str());
    mapping_ = platform::MapWholeFile(file_);
  }
  ~MappedFile() {
    platform::CloseMapping(mapping_);
    platform::FileClose(file_);
    platform::RemoveFile(name_.c_str());
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  uint8_t* View() const { return platform::MappingView(mapping_); }

 private:
  std::string name_;
  platform::FileHandle file_ = nullptr;
  platform::MappingHandle mapping_ = nullptr;
};

// Every spool file is new, so the floor maps a new file for every reply too:
// filling the fresh pages of a new file is part of receiving into one.
void BM_SpooledReply_Floor(benchmark::State& state) {
  testing::ScratchFolder scratch;
  ScriptedServer server({.reply = SpooledReply()});
  Seen seen;
  CPCSRequest request;
  FillEchoRequest(&request, &seen);
  const std::string bytes = RecordedRequest(server, request);
  platform::SocketHandle endpoint = platform::SocketEndpointNew();
  if (bytes.empty() || endpoint == nullptr) state.SkipWithError("no floor to measure");
  const std::string name = scratch.Path() + "floor";
  for (auto _ : state) {
    MappedFile file(name);
    if (file.View() == nullptr || !ReceiveIntoView(endpoint, server.Port(), bytes, file.View())) {
      state.SkipWithError("the floor's receive failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSpooledLength));
  platform::SocketEndpointFree(endpoint);
}

// For comparison, with no pair: the same receive into one mapping kept for
// every reply, whose pages are filled once. What it saves against the floor
// is what a new file costs.
void BM_SpooledReplyIntoAKeptMapping(benchmark::State& state) {
  testing::ScratchFolder scratch;
  ScriptedServer server({.reply = SpooledReply()});
  Seen seen;
  CPCSRequest request;
  FillEchoRequest(&request, &seen);
  const std::string bytes = RecordedRequest(server, request);
  platform::SocketHandle endpoint = platform::SocketEndpointNew();
  MappedFile file(scratch.Path() + "kept");
  if (bytes.empty() || endpoint == nullptr || file.View() == nullptr) {
    state.SkipWithError("nothing to measure");
  }
  for (auto _ : state) {
    if (!ReceiveIntoView(endpoint, server.Port(), bytes, file.View())) {
      state.SkipWithError("the receive failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSpooledLength));
  platform::SocketEndpointFree(endpoint);
}

BENCHMARK(BM_SmallExchange)->UseRealTime();
BENCHMARK(BM_SmallExchange_Floor)->UseRealTime();
BENCHMARK(BM_SpooledReply)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpooledReply_Floor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpooledReplyIntoAKeptMapping)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pcs

PCS_BENCHMARK_MAIN();

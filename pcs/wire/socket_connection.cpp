#include "pcs/wire/socket_connection.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "pcs/platform/name_lookup.h"

namespace pcs {
namespace {

int32_t SecondsToMs(int32_t seconds) {
  if (seconds < 0) return platform::kSocketNoLimit;
  return seconds > INT32_MAX / 1000 ? INT32_MAX : seconds * 1000;
}

// Takes the stop signal if it has been given, without waiting.
bool StopTaken(Semaphore* stop) { return stop != nullptr && stop->Wait(0) == 1; }

bool ValidPort(int32_t port) { return port >= 0 && port <= 0xFFFF; }

// A lookup under way is given up on every way out, a thread that is ended
// while it waits for it included.
class PendingLookup {
 public:
  PendingLookup() = default;
  ~PendingLookup() { platform::NameLookupEnd(lookup_); }
  PendingLookup(const PendingLookup&) = delete;
  PendingLookup& operator=(const PendingLookup&) = delete;

  platform::NameLookupHandle* Out() { return &lookup_; }
  platform::NameLookupHandle Get() const { return lookup_; }

 private:
  platform::NameLookupHandle lookup_ = nullptr;
};

uint32_t MsSince(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  return elapsed <= 0           ? 0u
         : elapsed >= INT32_MAX ? static_cast<uint32_t>(INT32_MAX)
                                : static_cast<uint32_t>(elapsed);
}

// Looks the host up in steps of at most `step` ms, taken from *remaining, so
// that neither a slow resolver nor one that never answers holds the connect
// beyond its limit or past a cancel. 1 with the address; 0 when the name has
// no address, the time ran out, the stop signal was taken (the connection is
// then closed) or the connection was closed.
int LookUpInSteps(SocketConnection& connection, const char* host, uint32_t step,
                  uint32_t* remaining, Semaphore* stop, uint32_t* address) {
  PendingLookup lookup;
  const int started = platform::NameLookupStart(host, address, lookup.Out());
  if (started != 0) return started == 1 ? 1 : 0;
  for (;;) {
    if (StopTaken(stop)) {
      connection.Close();
      return 0;
    }
    if (connection.WasClosed() || !connection.IsOpen()) return 0;
    const uint32_t wait = std::min({step, *remaining, static_cast<uint32_t>(INT32_MAX)});
    const auto begun = std::chrono::steady_clock::now();
    const int outcome = platform::NameLookupWait(lookup.Get(), static_cast<int32_t>(wait), address);
    *remaining -= std::min(std::max(MsSince(begun), outcome == 0 ? wait : 0u), *remaining);
    if (outcome < 0) return 0;
    if (outcome == 1) return 1;
    if (*remaining == 0) return 0;
  }
}

}  // namespace

SocketConnection::SocketConnection() : endpoint_(platform::SocketEndpointNew()) {}

SocketConnection::~SocketConnection() { platform::SocketEndpointFree(endpoint_); }

int SocketConnection::Create() {
  connected_.store(0);
  platform::SocketClose(endpoint_);
  peerAddress_ = 0;
  peerPort_ = 0;
  return platform::SocketOpen(endpoint_);
}

int SocketConnection::Close() {
  // Marked before the socket goes: a connect that finds no mark made its
  // socket before this close, which then closes that socket.
  closed_.store(1);
  connected_.store(0);
  return platform::SocketClose(endpoint_);
}

int SocketConnection::IsOpen() const { return platform::SocketIsOpen(endpoint_); }

int SocketConnection::SetNonBlocking(int on) {
  return platform::SocketSetNonBlocking(endpoint_, on);
}

int SocketConnection::Connect(const char* host, int32_t port) {
  return StartConnect(host, port) == 1 ? 1 : 0;
}

int SocketConnection::StartConnect(const char* host, int32_t port) {
  if (closed_.load() || !ValidPort(port)) return -1;
  uint32_t address = 0;
  if (!platform::LookUpIPv4(host, &address)) return -1;
  return StartConnectTo(address, port);
}

int SocketConnection::StartConnectTo(uint32_t address, int32_t port) {
  // A port that does not fit in 16 bits would otherwise be cut to another port.
  if (closed_.load() || !ValidPort(port)) return -1;
  if (!IsOpen() && !Create()) return -1;
  peerPort_ = static_cast<uint16_t>(port);
  peerAddress_ = address;
  int started = platform::SocketConnect(endpoint_, address, peerPort_);
  if (started == 1) connected_.store(1);
  return started;
}

int SocketConnection::PollConnected() {
  if (!IsOpen()) return 0;
  if (connected_.load()) return 1;
  return WaitConnected(0) == 1 ? 1 : 0;
}

int SocketConnection::WaitConnected(int32_t limitMs) {
  if (connected_.load() && IsOpen()) return 1;
  int outcome = platform::SocketWaitConnected(endpoint_, limitMs);
  if (outcome == 1) connected_.store(1);
  return outcome;
}

int32_t SocketConnection::Send(const void* data, uint32_t length, int32_t seconds) {
  return SendWithin(data, length, SecondsToMs(seconds));
}

int32_t SocketConnection::Receive(void* buffer, uint32_t length, int32_t seconds) {
  return ReceiveWithin(buffer, length, SecondsToMs(seconds));
}

int32_t SocketConnection::SendWithin(const void* data, uint32_t length, int32_t limitMs) {
  if (!connected_.load()) return 0;
  if (platform::SocketWaitWritable(endpoint_, limitMs) != 1) return 0;
  int32_t sent = platform::SocketSend(endpoint_, data, length);
  return sent > 0 ? sent : 0;
}

int32_t SocketConnection::ReceiveWithin(void* buffer, uint32_t length, int32_t limitMs) {
  if (!connected_.load()) return 0;
  if (platform::SocketWaitReadable(endpoint_, limitMs) != 1) return 0;
  int32_t received = platform::SocketReceive(endpoint_, buffer, length);
  return received > 0 ? received : 0;
}

int32_t SocketConnection::PeekWithin(void* buffer, uint32_t length, int32_t limitMs) {
  if (!connected_.load()) return 0;
  if (platform::SocketWaitReadable(endpoint_, limitMs) != 1) return 0;
  int32_t peeked = platform::SocketPeek(endpoint_, buffer, length);
  return peeked > 0 ? peeked : 0;
}

int SocketConnection::TakePeeked(void* buffer, uint32_t length) {
  if (!connected_.load() || length > INT32_MAX) return 0;
  // Peeked bytes wait in the socket, so one receive takes all of them.
  return platform::SocketReceive(endpoint_, buffer, length) == static_cast<int32_t>(length) ? 1 : 0;
}

int SocketConnection::SendAll(const void* data, uint32_t length) {
  if (length == 0) return 1;
  if (data == nullptr) return 0;
  const auto* next = static_cast<const uint8_t*>(data);
  uint32_t left = length;
  while (left > 0) {
    uint32_t piece = std::min(left, kSendPiece);
    while (piece > 0) {
      int32_t sent = Send(next, piece, -1);
      if (sent <= 0) return 0;
      const auto count = static_cast<uint32_t>(sent);
      next += count;
      piece -= count;
      left -= count;
    }
  }
  return 1;
}

int ConnectWithTimeout(SocketConnection& connection, const ByteString& host, int32_t port,
                       uint32_t totalMs, uint32_t stepMs, Semaphore* stop) {
  const ByteString target(host);
  connection.Create();
  // Closed before its socket was there: the close is not lost on the fresh one.
  if (connection.WasClosed()) {
    connection.Close();
    return 0;
  }
  connection.SetNonBlocking(1);
  if (!ValidPort(port)) return 0;

  // A step of 0 would never use up the limit.
  const uint32_t step = std::max(stepMs, 1u);
  uint32_t remaining = totalMs;
  uint32_t address = 0;
  if (!LookUpInSteps(connection, target.Text(), step, &remaining, stop, &address)) return 0;
  // A refused connect will not get better by waiting for the rest of the limit.
  if (connection.StartConnectTo(address, port) < 0) return 0;

  if (!connection.PollConnected()) {
    while (connection.IsOpen() && remaining > 0) {
      if (StopTaken(stop)) {
        connection.Close();
        return 0;
      }
      const uint32_t wait = std::min({step, remaining, static_cast<uint32_t>(INT32_MAX)});
      int outcome = connection.WaitConnected(static_cast<int32_t>(wait));
      if (StopTaken(stop)) {
        connection.Close();
        return 0;
      }
      if (outcome < 0) return 0;
      remaining -= wait;
      if (outcome == 1) break;
    }
  }
  if (!connection.PollConnected()) return 0;
  connection.SetNonBlocking(0);
  return 1;
}

}  // namespace pcs

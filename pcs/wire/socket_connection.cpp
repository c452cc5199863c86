#include "pcs/wire/socket_connection.h"

#include <algorithm>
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

}  // namespace

SocketConnection::SocketConnection() : endpoint_(platform::SocketEndpointNew()) {}

SocketConnection::~SocketConnection() { platform::SocketEndpointFree(endpoint_); }

int SocketConnection::Create() {
  Close();
  peerAddress_ = 0;
  peerPort_ = 0;
  return platform::SocketOpen(endpoint_);
}

int SocketConnection::Close() {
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
  if (!IsOpen() && !Create()) return -1;
  // A port that does not fit in 16 bits would otherwise be cut to another port.
  if (port < 0 || port > 0xFFFF) return -1;
  peerPort_ = static_cast<uint16_t>(port);
  uint32_t address = 0;
  if (!platform::LookUpIPv4(host, &address)) return -1;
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
  connection.SetNonBlocking(1);
  // A name without an address or a refused connect will not get better by
  // waiting for the rest of the limit.
  if (connection.StartConnect(target.Text(), port) < 0) return 0;

  // A step of 0 would never use up the limit.
  const uint32_t step = std::max(stepMs, 1u);
  uint32_t remaining = totalMs;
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

#include "pcs/wire/socket_connection.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "pcs/platform/name_lookup.h"
#include "pcs/platform/thread.h"

namespace pcs {
namespace {

int32_t SecondsToMs(int32_t seconds) {
  if (seconds < 0) return platform::kSocketNoLimit;
  return seconds > INT32_MAX / 1000 ? INT32_MAX : seconds * 1000;
}

// Takes the stop signal if it has been given, without waiting.
bool StopTaken(Semaphore* stop) { return stop != nullptr && stop->Wait(0) == 1; }

int32_t LeftMs(std::chrono::steady_clock::time_point start, int32_t limitMs) {
  if (limitMs < 0) return platform::kSocketNoLimit;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  return spent >= limitMs ? 0 : static_cast<int32_t>(limitMs - spent);
}

// Runs `transfer` once the socket is ready for it, within limitMs. With
// `tryFirst` it runs at once, and is waited for only when the socket turns out
// not to be ready; a non-blocking socket can also find itself not ready after
// a wait, and is then waited for again in what is left of the limit. The
// count, or 0.
template <class Transfer>
int32_t WhenReady(platform::SocketHandle endpoint, bool reading, bool tryFirst, int32_t limitMs,
                  Transfer transfer, ReceiveEnd* end = nullptr) {
  ReceiveEnd ignored = ReceiveEnd::kNone;
  if (end == nullptr) end = &ignored;
  const auto start = std::chrono::steady_clock::now();
  for (bool wait = !tryFirst;; wait = true) {
    if (wait) {
      const int32_t left = LeftMs(start, limitMs);
      const int ready = reading ? platform::SocketWaitReadable(endpoint, left)
                                : platform::SocketWaitWritable(endpoint, left);
      if (ready != 1) {
        *end = ready == 0 ? ReceiveEnd::kTimedOut : ReceiveEnd::kBroken;
        return 0;
      }
    }
    const int32_t count = transfer();
    if (count != platform::kSocketWouldBlock) {
      if (count <= 0) *end = count == 0 ? ReceiveEnd::kPeerClosed : ReceiveEnd::kBroken;
      return count > 0 ? count : 0;
    }
  }
}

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
// beyond its limit or past a cancel. 1 with the addresses; 0 when the name has
// no address, the time ran out, the stop signal was taken (the connection is
// then closed) or the connection was closed.
int LookUpInSteps(SocketConnection& connection, const char* host, uint32_t step,
                  uint32_t* remaining, Semaphore* stop, platform::SocketAddress* addresses,
                  uint32_t* count) {
  PendingLookup lookup;
  const int started = platform::NameLookupStartAll(host, addresses, count, lookup.Out());
  if (started != 0) return started == 1 ? 1 : 0;
  for (;;) {
    if (StopTaken(stop)) {
      connection.Close();
      return 0;
    }
    if (connection.WasClosed() || !connection.IsOpen()) return 0;
    const uint32_t wait = std::min({step, *remaining, static_cast<uint32_t>(INT32_MAX)});
    const auto begun = std::chrono::steady_clock::now();
    const int outcome =
        platform::NameLookupWaitAll(lookup.Get(), static_cast<int32_t>(wait), addresses, count);
    *remaining -= std::min(std::max(MsSince(begun), outcome == 0 ? wait : 0u), *remaining);
    if (outcome < 0) return 0;
    if (outcome == 1) return 1;
    if (*remaining == 0) return 0;
  }
}

// The order of the attempts: the first IPv6 address, the first IPv4 one,
// then the two families alternating, each in the resolver's order.
uint32_t AttemptOrder(const platform::SocketAddress* found, uint32_t count,
                      platform::SocketAddress* order) {
  uint32_t ipv6[platform::kMostAddresses];
  uint32_t ipv4[platform::kMostAddresses];
  uint32_t sixes = 0;
  uint32_t fours = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (found[i].family == platform::kSocketIPv6) {
      ipv6[sixes++] = i;
    } else {
      ipv4[fours++] = i;
    }
  }
  uint32_t made = 0;
  for (uint32_t i = 0; i < std::max(sixes, fours); ++i) {
    if (i < sixes) order[made++] = found[ipv6[i]];
    if (i < fours) order[made++] = found[ipv4[i]];
  }
  return made;
}

// Between two attempts' starts, unless every attempt under way has failed.
constexpr uint32_t kAttemptDelayMs = 250;
// While more than one attempt is under way, or the only one is not on the
// connection's own endpoint (which a Close wakes), each is looked at this often.
constexpr uint32_t kRaceSliceMs = 5;

// The attempts after the first, each on an endpoint of its own, closed and
// freed on every way out, a thread that is ended included.
class RaceEndpoints {
 public:
  RaceEndpoints() = default;
  ~RaceEndpoints() {
    platform::ThreadEndDeferral deferral;
    for (uint32_t i = 0; i < count_; ++i) platform::SocketEndpointFree(endpoints_[i]);
  }
  RaceEndpoints(const RaceEndpoints&) = delete;
  RaceEndpoints& operator=(const RaceEndpoints&) = delete;

  platform::SocketHandle Add() {
    if (count_ == platform::kMostAddresses) return nullptr;
    platform::SocketHandle made = platform::SocketEndpointNew();
    if (made != nullptr) endpoints_[count_++] = made;
    return made;
  }

 private:
  platform::SocketHandle endpoints_[platform::kMostAddresses] = {};
  uint32_t count_ = 0;
};

struct Attempt {
  platform::SocketHandle endpoint = nullptr;  // null: the connection's own
  platform::SocketAddress address;
  bool live = false;
};

// Races the connects to the addresses (at least one) in the order given,
// within `remaining` ms. 1 connected (the winner's socket in the connection);
// 0 otherwise, with the cause in *why.
int RaceConnects(SocketConnection& connection, const platform::SocketAddress* order, uint32_t count,
                 int32_t port, uint32_t step, uint32_t remaining, Semaphore* stop,
                 const char** why) {
  *why = "cancelled";
  RaceEndpoints extras;
  Attempt attempts[platform::kMostAddresses];
  uint32_t started = 0;
  uint32_t live = 0;
  uint32_t sinceStart = 0;  // ms since the latest attempt began
  const auto port16 = static_cast<uint16_t>(port);
  for (;;) {
    if (StopTaken(stop)) {
      connection.Close();
      return 0;
    }
    if (connection.WasClosed()) return 0;
    // The next attempt: the first at once, later ones after the delay or
    // when every one under way has failed.
    if (started < count && (started == 0 || live == 0 || sinceStart >= kAttemptDelayMs)) {
      Attempt& attempt = attempts[started];
      attempt.address = order[started];
      ++started;
      sinceStart = 0;
      int outcome = -1;
      if (started == 1) {
        if (order[0].family != platform::kSocketIPv4) connection.Create(1, order[0].family);
        if (connection.WasClosed()) {
          connection.Close();
          return 0;
        }
        outcome = connection.StartConnectToAddress(attempt.address, port);
      } else {
        attempt.endpoint = extras.Add();
        if (attempt.endpoint != nullptr &&
            platform::SocketOpen(attempt.endpoint, 1, attempt.address.family)) {
          outcome = platform::SocketConnectAddress(attempt.endpoint, attempt.address, port16);
        }
      }
      if (outcome == 1) {
        return attempt.endpoint == nullptr ||
               connection.TakeConnected(attempt.endpoint, attempt.address, port);
      }
      attempt.live = outcome == 0;
      if (attempt.live) ++live;
      continue;
    }
    if (live == 0) {
      *why = "refused";  // every address refused or unreachable
      return 0;
    }
    // With the time used up, the attempts are looked at once more.
    const bool last = remaining == 0;

    // Waits on the latest attempt, the others only looked at, so that the
    // first to complete, whichever it is, wins within a slice.
    uint32_t wait = std::min({step, remaining, static_cast<uint32_t>(INT32_MAX)});
    if (started < count) wait = std::min(wait, kAttemptDelayMs - sinceStart);
    const bool alone = live == 1 && attempts[0].live;
    if (!alone) wait = std::min(wait, kRaceSliceMs);
    const auto begun = std::chrono::steady_clock::now();
    for (uint32_t i = started; i-- > 0;) {
      Attempt& attempt = attempts[i];
      if (!attempt.live) continue;
      const int32_t limit = static_cast<int32_t>(wait);
      int outcome = attempt.endpoint == nullptr
                        ? connection.WaitConnected(limit)
                        : platform::SocketWaitConnected(attempt.endpoint, limit);
      wait = 0;
      if (outcome == 1) {
        if (attempt.endpoint == nullptr) return 1;
        if (connection.TakeConnected(attempt.endpoint, attempt.address, port)) return 1;
        outcome = -1;
      }
      if (outcome < 0) {
        attempt.live = false;
        --live;
        if (attempt.endpoint != nullptr) platform::SocketClose(attempt.endpoint);
        if (attempt.endpoint == nullptr && connection.WasClosed()) return 0;
      }
    }
    const uint32_t spent = MsSince(begun);
    if (last) {
      *why = connection.IsOpen() ? "timed out" : "cancelled";
      return 0;
    }
    remaining -= std::min(spent, remaining);
    sinceStart += spent;
  }
}

}  // namespace

SocketConnection::SocketConnection() : endpoint_(platform::SocketEndpointMakeIn(&endpointRoom_)) {}

SocketConnection::~SocketConnection() { platform::SocketEndpointEnd(endpoint_); }

int SocketConnection::Create(int nonBlocking, int32_t family) {
  connected_.store(0);
  platform::SocketClose(endpoint_);
  peerAddress_ = 0;
  peerPort_ = 0;
  peekedLeft_ = 0;
  received_ = 0;
  lastEnd_ = ReceiveEnd::kNone;
  const int opened = platform::SocketOpen(endpoint_, nonBlocking, family);
  nonBlocking_ = opened && nonBlocking;
  return opened;
}

void SocketConnection::Disconnect() {
  connected_.store(0);
  platform::SocketClose(endpoint_);
  peekedLeft_ = 0;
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
  if (!platform::SocketSetNonBlocking(endpoint_, on)) return 0;
  nonBlocking_ = on != 0;
  return 1;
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

int SocketConnection::StartConnectToAddress(const platform::SocketAddress& address, int32_t port) {
  if (address.family == platform::kSocketIPv4) return StartConnectTo(address.ipv4, port);
  if (closed_.load() || !ValidPort(port)) return -1;
  if (!IsOpen() && !Create(nonBlocking_ ? 1 : 0, address.family)) return -1;
  peerPort_ = static_cast<uint16_t>(port);
  peerAddress_ = 0;
  const int started = platform::SocketConnectAddress(endpoint_, address, peerPort_);
  if (started == 1) connected_.store(1);
  return started;
}

int SocketConnection::TakeConnected(platform::SocketHandle from,
                                    const platform::SocketAddress& address, int32_t port) {
  if (closed_.load() || !ValidPort(port)) return 0;
  platform::SocketClose(endpoint_);
  if (!platform::SocketHandOver(from, endpoint_)) return 0;
  // A Close that came meanwhile may have found the endpoint empty.
  if (closed_.load()) {
    platform::SocketClose(endpoint_);
    return 0;
  }
  peerAddress_ = address.family == platform::kSocketIPv4 ? address.ipv4 : 0;
  peerPort_ = static_cast<uint16_t>(port);
  peekedLeft_ = 0;
  nonBlocking_ = true;
  connected_.store(1);
  return 1;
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

// A send on a fresh connection nearly always finds room, so a non-blocking
// socket is tried before it is waited for; a blocking one must be waited for
// first, or the send could block beyond the limit.
int32_t SocketConnection::SendWithin(const void* data, uint32_t length, int32_t limitMs) {
  if (!connected_.load()) return 0;
  return WhenReady(endpoint_, false, nonBlocking_, limitMs,
                   [&] { return platform::SocketSend(endpoint_, data, length); });
}

int32_t SocketConnection::ReceiveWithin(void* buffer, uint32_t length, int32_t limitMs) {
  if (!connected_.load()) return 0;
  const int32_t received = WhenReady(
      endpoint_, true, peekedLeft_ > 0, limitMs,
      [&] { return platform::SocketReceive(endpoint_, buffer, length); }, &lastEnd_);
  const auto count = static_cast<uint32_t>(received);
  received_ += count;
  peekedLeft_ = count < peekedLeft_ ? peekedLeft_ - count : 0;
  return received;
}

int32_t SocketConnection::PeekWithin(void* buffer, uint32_t length, int32_t limitMs) {
  if (!connected_.load()) return 0;
  const int32_t peeked = WhenReady(
      endpoint_, true, peekedLeft_ > 0, limitMs,
      [&] { return platform::SocketPeek(endpoint_, buffer, length); }, &lastEnd_);
  peekedLeft_ = std::max(peekedLeft_, static_cast<uint32_t>(peeked));
  return peeked;
}

int SocketConnection::TakePeeked(void* buffer, uint32_t length) {
  if (!connected_.load() || length > INT32_MAX) return 0;
  // Peeked bytes wait in the socket, so one receive takes all of them.
  if (platform::SocketReceive(endpoint_, buffer, length) != static_cast<int32_t>(length)) return 0;
  peekedLeft_ = length < peekedLeft_ ? peekedLeft_ - length : 0;
  received_ += length;
  return 1;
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

int SocketConnection::SendAllPieces(const platform::SocketPiece* pieces, uint32_t count) {
  if (count > platform::kSocketMostPieces || (pieces == nullptr && count > 0)) return 0;
  platform::SocketPiece left[platform::kSocketMostPieces];
  uint32_t used = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (pieces[i].length == 0) continue;
    if (pieces[i].data == nullptr) return 0;
    left[used++] = pieces[i];
  }
  for (uint32_t first = 0; first < used;) {
    if (!connected_.load()) return 0;
    const int32_t sent = WhenReady(endpoint_, false, nonBlocking_, platform::kSocketNoLimit, [&] {
      return platform::SocketSendPieces(endpoint_, left + first, used - first);
    });
    if (sent <= 0) return 0;
    for (auto taken = static_cast<uint32_t>(sent); taken > 0 && first < used;) {
      const uint32_t part = std::min(taken, left[first].length);
      left[first].data = static_cast<const uint8_t*>(left[first].data) + part;
      left[first].length -= part;
      taken -= part;
      if (left[first].length == 0) ++first;
    }
  }
  return 1;
}

int ConnectWithTimeout(SocketConnection& connection, const char* host, int32_t port,
                       uint32_t totalMs, uint32_t stepMs, Semaphore* stop, const char** why) {
  const char* ignored = nullptr;
  if (why == nullptr) why = &ignored;
  *why = "cancelled";
  connection.Create(1);
  // Closed before its socket was there: the close is not lost on the fresh one.
  if (connection.WasClosed()) {
    connection.Close();
    return 0;
  }
  *why = "port out of range";
  if (!ValidPort(port)) return 0;

  // A step of 0 would never use up the limit.
  const uint32_t step = std::max(stepMs, 1u);
  uint32_t remaining = totalMs;
  platform::SocketAddress found[platform::kMostAddresses];
  uint32_t count = 0;
  if (!LookUpInSteps(connection, host, step, &remaining, stop, found, &count)) {
    *why = !connection.IsOpen() ? "cancelled"
           : remaining == 0     ? "timed out looking up the host name"
                                : "no such host";
    return 0;
  }
  platform::SocketAddress order[platform::kMostAddresses];
  count = AttemptOrder(found, count, order);
  *why = "no such host";
  if (count == 0) return 0;
  if (!RaceConnects(connection, order, count, port, step, remaining, stop, why)) return 0;
  // The socket stays non-blocking: every transfer waits for it by itself, so
  // making it blocking again would only cost system calls.
  *why = connection.IsOpen() ? "timed out" : "cancelled";
  return connection.PollConnected();
}

}  // namespace pcs

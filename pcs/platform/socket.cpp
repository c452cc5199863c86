#include "pcs/platform/socket.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <new>

#include "pcs/platform/backend.h"
#include "pcs/platform/socket_object.h"

namespace pcs::platform {

SocketUse::SocketUse(SocketObject* endpoint) : endpoint_(endpoint) {
  if (endpoint_ == nullptr) return;
  std::lock_guard<std::mutex> guard(endpoint_->lock);
  if (endpoint_->socket == kNoSystemSocket || endpoint_->closing) return;
  ++endpoint_->users;
  socket_ = endpoint_->socket;
  blocking_ = endpoint_->blocking;
}

SocketUse::~SocketUse() {
  if (socket_ == kNoSystemSocket) return;
  SystemSocket lastOfClosed = kNoSystemSocket;
  {
    std::lock_guard<std::mutex> guard(endpoint_->lock);
    if (--endpoint_->users == 0 && endpoint_->closing) {
      lastOfClosed = endpoint_->socket;
      endpoint_->socket = kNoSystemSocket;
      endpoint_->closing = false;
    }
  }
  if (lastOfClosed != kNoSystemSocket) backend::SocketRelease(lastOfClosed);
}

bool SocketUse::ClosedMeanwhile() const {
  std::lock_guard<std::mutex> guard(endpoint_->lock);
  return endpoint_->closing;
}

namespace {

// Puts a fresh socket into an endpoint that must be empty; releases it when not.
int Adopt(SocketObject* endpoint, SystemSocket socket) {
  if (backend::SocketAttach(endpoint, socket) == 0) {
    backend::SocketRelease(socket);
    return 0;
  }
  {
    std::lock_guard<std::mutex> guard(endpoint->lock);
    if (endpoint->socket == kNoSystemSocket) {
      endpoint->socket = socket;
      endpoint->closing = false;
      endpoint->blocking = true;
      endpoint->connectStarted = false;
      backend::SocketReset(endpoint);
      return 1;
    }
  }
  backend::SocketRelease(socket);
  return 0;
}

int WaitReady(SocketObject* endpoint, bool readable, int32_t limitMs) {
  SocketUse use(endpoint);
  if (!use.Held()) return -1;
  const int ready = backend::SocketAwait(use, readable, limitMs);
  if (ready < 0 || use.ClosedMeanwhile()) return -1;
  return ready > 0 ? 1 : 0;
}

// A single send or receive reports its count in 32 bits, so it is offered no more.
uint32_t Clamp(uint32_t length) { return length > INT32_MAX ? uint32_t{INT32_MAX} : length; }

int32_t ReceiveOrPeek(SocketObject* endpoint, void* buffer, uint32_t length, bool peek) {
  SocketUse use(endpoint);
  if (!use.Held()) return -1;
  const int32_t received = backend::SocketReceiveOnce(use, buffer, Clamp(length), peek);
  return received >= 0 && use.ClosedMeanwhile() ? -1 : received;
}

// An endpoint made in memory that its caller owns; null, with the memory
// free again, when the backend's part could not be had.
SocketObject* MakeIn(void* memory) {
  auto* endpoint = new (memory) SocketObject();
  if (backend::SocketExtrasMake(endpoint) != 0) return endpoint;
  SocketEndpointEnd(endpoint);
  return nullptr;
}

}  // namespace

static_assert(sizeof(SocketObject) <= sizeof(SocketEndpointRoom) &&
                  alignof(SocketObject) <= alignof(SocketEndpointRoom),
              "an endpoint must fit its room");

SocketHandle SocketEndpointNew() {
  void* memory = ::operator new(sizeof(SocketObject), std::nothrow);
  if (memory == nullptr) return nullptr;
  SocketObject* endpoint = MakeIn(memory);
  if (endpoint == nullptr) ::operator delete(memory);
  return endpoint;
}

void SocketEndpointFree(SocketHandle endpoint) {
  SocketEndpointEnd(endpoint);
  ::operator delete(endpoint);
}

SocketHandle SocketEndpointMakeIn(SocketEndpointRoom* room) { return MakeIn(room->bytes); }

void SocketEndpointEnd(SocketHandle endpoint) {
  if (endpoint == nullptr) return;
  SocketClose(endpoint);
  backend::SocketExtrasFree(endpoint);
  endpoint->~SocketObject();
}

int SocketOpen(SocketHandle endpoint, int nonBlocking, int32_t family) {
  if (family != kSocketIPv4 && family != kSocketIPv6) return 0;
  if (endpoint == nullptr) return 0;
  {
    std::lock_guard<std::mutex> guard(endpoint->lock);
    if (endpoint->socket != kNoSystemSocket) return 0;
  }
  const SystemSocket socket = backend::SocketMake(nonBlocking, family);
  if (socket == kNoSystemSocket) return 0;
  if (Adopt(endpoint, socket) == 0) return 0;
  if (nonBlocking) {
    std::lock_guard<std::mutex> guard(endpoint->lock);
    endpoint->blocking = false;
  }
  return 1;
}

int SocketIsOpen(SocketHandle endpoint) {
  if (endpoint == nullptr) return 0;
  std::lock_guard<std::mutex> guard(endpoint->lock);
  return endpoint->socket != kNoSystemSocket && !endpoint->closing ? 1 : 0;
}

int SocketClose(SocketHandle endpoint) {
  if (endpoint == nullptr) return 1;
  SystemSocket unused = kNoSystemSocket;
  {
    std::lock_guard<std::mutex> guard(endpoint->lock);
    if (endpoint->socket == kNoSystemSocket || endpoint->closing) return 1;
    if (endpoint->users > 0) {
      // Wakes every thread waiting, sending, receiving or accepting on it;
      // the last of them releases the socket. Without users the release
      // alone does it, one system call less.
      backend::SocketShutDown(endpoint);
      endpoint->closing = true;
      return 1;
    }
    unused = endpoint->socket;
    endpoint->socket = kNoSystemSocket;
  }
  return backend::SocketRelease(unused);
}

int SocketSetNonBlocking(SocketHandle endpoint, int on) {
  SocketUse use(endpoint);
  if (!use.Held()) return 0;
  if (backend::SocketSetMode(use.Socket(), on) == 0) return 0;
  std::lock_guard<std::mutex> guard(endpoint->lock);
  endpoint->blocking = on == 0;
  return 1;
}

int SocketConnect(SocketHandle endpoint, uint32_t address, uint16_t port) {
  return SocketConnectAddress(endpoint, IPv4SocketAddress(address), port);
}

int SocketConnectAddress(SocketHandle endpoint, const SocketAddress& address, uint16_t port) {
  if (address.family != kSocketIPv4 && address.family != kSocketIPv6) return -1;
  SocketUse use(endpoint);
  if (!use.Held()) return -1;
  {
    std::lock_guard<std::mutex> guard(endpoint->lock);
    endpoint->connectStarted = true;
  }
  return backend::SocketConnectTo(use, address, port);
}

int SocketWaitConnected(SocketHandle endpoint, int32_t limitMs) {
  SocketUse use(endpoint);
  if (!use.Held()) return -1;
  {
    // A socket that no connect was made on would look, to some systems, like
    // one whose connect is under way.
    std::lock_guard<std::mutex> guard(endpoint->lock);
    if (!endpoint->connectStarted) return -1;
  }
  // Only a completed connect has a peer. A connect that completed at once, as
  // on loopback, is seen with that one call; one still under way, or refused,
  // is judged below.
  if (limitMs == 0 && backend::SocketHasPeer(use.Socket())) return use.ClosedMeanwhile() ? -1 : 1;
  const int outcome = backend::SocketAwaitConnect(use, limitMs);
  if (outcome < 0 || use.ClosedMeanwhile()) return -1;
  if (outcome == 0) return 0;
  // Only writable without an error, and with a peer, is a completed connect.
  if (backend::SocketAwaitConnectIsFinal()) return 1;
  if (backend::SocketPendingError(use.Socket()) != 0) return -1;
  return backend::SocketHasPeer(use.Socket()) ? 1 : -1;
}

int SocketWaitReadable(SocketHandle endpoint, int32_t limitMs) {
  return WaitReady(endpoint, true, limitMs);
}

int SocketWaitWritable(SocketHandle endpoint, int32_t limitMs) {
  return WaitReady(endpoint, false, limitMs);
}

int32_t SocketSend(SocketHandle endpoint, const void* data, uint32_t length) {
  SocketUse use(endpoint);
  if (!use.Held()) return -1;
  return backend::SocketSendOnce(use, data, Clamp(length));
}

int32_t SocketSendPieces(SocketHandle endpoint, const SocketPiece* pieces, uint32_t count) {
  if (count > kSocketMostPieces || (pieces == nullptr && count > 0)) return -1;
  SocketPiece offered[kSocketMostPieces];
  uint32_t total = 0;
  uint32_t used = 0;
  for (; used < count && total < INT32_MAX; ++used) {
    offered[used].data = pieces[used].data;
    offered[used].length = std::min(pieces[used].length, uint32_t{INT32_MAX} - total);
    total += offered[used].length;
  }
  SocketUse use(endpoint);
  if (!use.Held()) return -1;
  return backend::SocketSendPiecesOnce(use, offered, used);
}

int32_t SocketReceive(SocketHandle endpoint, void* buffer, uint32_t length) {
  return ReceiveOrPeek(endpoint, buffer, length, false);
}

int32_t SocketPeek(SocketHandle endpoint, void* buffer, uint32_t length) {
  return ReceiveOrPeek(endpoint, buffer, length, true);
}

int SocketHandOver(SocketHandle from, SocketHandle into) {
  if (from == nullptr || into == nullptr || from == into) return 0;
  SystemSocket socket = kNoSystemSocket;
  bool blocking = true;
  bool connectStarted = false;
  {
    std::lock_guard<std::mutex> guard(into->lock);
    if (into->socket != kNoSystemSocket) return 0;
  }
  {
    std::lock_guard<std::mutex> guard(from->lock);
    if (from->socket == kNoSystemSocket || from->closing || from->users > 0) return 0;
    socket = from->socket;
    blocking = from->blocking;
    connectStarted = from->connectStarted;
    from->socket = kNoSystemSocket;
  }
  // Adopting ties it to its new endpoint, or releases it when it cannot.
  if (Adopt(into, socket) == 0) return 0;
  std::lock_guard<std::mutex> guard(into->lock);
  into->blocking = blocking;
  into->connectStarted = connectStarted;
  return 1;
}

int SocketListen(SocketHandle endpoint, uint32_t address, uint16_t port, int32_t backlog) {
  return SocketListenAddress(endpoint, IPv4SocketAddress(address), port, backlog);
}

int SocketListenAddress(SocketHandle endpoint, const SocketAddress& address, uint16_t port,
                        int32_t backlog) {
  SocketUse use(endpoint);
  if (!use.Held()) return 0;
  return backend::SocketBindListen(use.Socket(), address, port, backlog);
}

uint16_t SocketLocalPort(SocketHandle endpoint) {
  SocketUse use(endpoint);
  if (!use.Held()) return 0;
  return backend::SocketPortOf(use.Socket());
}

int SocketAccept(SocketHandle listener, SocketHandle into) {
  if (into == nullptr) return 0;
  SocketUse use(listener);
  if (!use.Held()) return 0;
  const SystemSocket accepted = backend::SocketAcceptNext(use);
  if (accepted == kNoSystemSocket) return 0;
  if (use.ClosedMeanwhile()) {
    backend::SocketRelease(accepted);
    return 0;
  }
  return Adopt(into, accepted);
}

}  // namespace pcs::platform

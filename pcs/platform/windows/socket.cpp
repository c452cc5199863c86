#include "pcs/platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <new>

#include "pcs/platform/windows/endable_wait.h"
#include "pcs/platform/windows/socket_layer.h"

namespace pcs::platform {

// `socket` is the system socket in the endpoint, INVALID_SOCKET for none.
// Every operation holds it as one of `users` while it runs. A close from
// another thread marks it `closing`, shuts it down and sets `closed`, which
// wakes every user; the socket itself is released by whoever brings `users`
// to 0 with `closing` set, so its handle cannot be handed out again while a
// user might still act on it.
//
// The system socket is always non-blocking, tied to `network` (a Windows
// Sockets event set by its network events). A blocking operation is a
// non-blocking one followed, when it would block, by a wait on `network`,
// `closed` and the thread's end request: that is what lets a close or the
// end of the thread reach an operation that waits, as a system blocking call
// would not let them.
struct SocketObject {
  SRWLOCK lock = SRWLOCK_INIT;
  SOCKET socket = INVALID_SOCKET;
  int users = 0;
  bool closing = false;
  bool blocking = true;         // the mode the owner asked for
  bool connectStarted = false;  // a connect was made on this socket
  WSAEVENT network = WSA_INVALID_EVENT;
  HANDLE closed = nullptr;
};

namespace {

constexpr long kNetworkEvents = FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
// Windows signals writability only after a send that would have blocked, so a
// wait for it also looks again this often.
constexpr DWORD kWritableLookMs = 50;

class Locked {
 public:
  explicit Locked(SocketObject* endpoint) : lock_(&endpoint->lock) {
    AcquireSRWLockExclusive(lock_);
  }
  ~Locked() { ReleaseSRWLockExclusive(lock_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  SRWLOCK* lock_;
};

int CloseSystemSocket(SOCKET s) { return closesocket(s) == 0 ? 1 : 0; }

// One operation's hold on the socket of an endpoint; it holds nothing when
// the endpoint has no socket or it is being closed.
class Use {
 public:
  explicit Use(SocketObject* endpoint) : endpoint_(endpoint) {
    if (endpoint_ == nullptr) return;
    Locked hold(endpoint_);
    if (endpoint_->socket == INVALID_SOCKET || endpoint_->closing) return;
    ++endpoint_->users;
    socket_ = endpoint_->socket;
    blocking_ = endpoint_->blocking;
  }
  ~Use() {
    if (socket_ == INVALID_SOCKET) return;
    SOCKET lastOfClosed = INVALID_SOCKET;
    {
      Locked hold(endpoint_);
      if (--endpoint_->users == 0 && endpoint_->closing) {
        lastOfClosed = endpoint_->socket;
        endpoint_->socket = INVALID_SOCKET;
        endpoint_->closing = false;
      }
    }
    if (lastOfClosed != INVALID_SOCKET) CloseSystemSocket(lastOfClosed);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  bool Held() const { return socket_ != INVALID_SOCKET; }
  SOCKET Socket() const { return socket_; }
  bool Blocking() const { return blocking_; }
  SocketObject* Endpoint() const { return endpoint_; }
  // True once another thread has closed the socket while this use runs.
  bool ClosedMeanwhile() const {
    Locked hold(endpoint_);
    return endpoint_->closing;
  }

 private:
  SocketObject* endpoint_;
  SOCKET socket_ = INVALID_SOCKET;
  bool blocking_ = true;
};

enum class Want { kRead, kWrite, kConnect };

// What select() says at once: 1 ready (for kConnect: writable), 2 for kConnect
// only: the connect failed, 0 not ready, -1 failure.
int LookNow(SOCKET s, Want want) {
  fd_set read{};
  fd_set write{};
  fd_set failed{};
  FD_ZERO(&read);
  FD_ZERO(&write);
  FD_ZERO(&failed);
  if (want == Want::kRead) FD_SET(s, &read);
  if (want != Want::kRead) FD_SET(s, &write);
  // A refused non-blocking connect shows in the exception set, not as writable.
  if (want == Want::kConnect) FD_SET(s, &failed);
  timeval now{0, 0};
  const int found = select(0, &read, &write, &failed, &now);
  if (found == SOCKET_ERROR) return -1;
  if (found == 0) return 0;
  if (want == Want::kConnect && FD_ISSET(s, &failed)) return 2;
  return 1;
}

// Waits until the socket is ready as wanted: LookNow's answers, or 0 when the
// limit (kSocketNoLimit: none) passed, -1 when the socket was closed meanwhile.
int WaitFor(const Use& use, Want want, int32_t limitMs) {
  const ULONGLONG deadline = limitMs < 0 ? 0 : GetTickCount64() + static_cast<ULONGLONG>(limitMs);
  const HANDLE wakers[2] = {use.Endpoint()->network, use.Endpoint()->closed};
  for (;;) {
    if (use.ClosedMeanwhile()) return -1;
    const int ready = LookNow(use.Socket(), want);
    if (ready != 0) return ready;
    DWORD left = limitMs < 0 ? INFINITE : MsUntil(deadline);
    if (left == 0) return 0;
    if (want != Want::kRead && left > kWritableLookMs) left = kWritableLookMs;
    const DWORD woken = EndableWait(wakers, 2, left);
    if (woken == WAIT_OBJECT_0) {
      // Takes the recorded events and clears the event; select() above is
      // what decides.
      WSANETWORKEVENTS events{};
      WSAEnumNetworkEvents(use.Socket(), use.Endpoint()->network, &events);
    } else if (woken == WAIT_OBJECT_0 + 1 || woken == WAIT_FAILED) {
      return -1;
    }
  }
}

int WaitReady(SocketObject* endpoint, Want want, int32_t limitMs) {
  Use use(endpoint);
  if (!use.Held()) return -1;
  const int ready = WaitFor(use, want, limitMs);
  if (ready < 0 || use.ClosedMeanwhile()) return -1;
  return ready > 0 ? 1 : 0;
}

sockaddr_in IPv4(uint32_t address, uint16_t port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(address);
  return peer;
}

bool HasPeer(SOCKET s) {
  sockaddr_in peer{};
  int size = sizeof peer;
  return getpeername(s, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

int PendingError(SOCKET s) {
  int error = 0;
  int size = sizeof error;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
    return WSAGetLastError();
  }
  return error;
}

int Clamp(uint32_t length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

// The result of a send or receive that failed with `error` on a socket in the
// owner's non-blocking mode.
int32_t TransferFailure(int error) { return error == WSAEWOULDBLOCK ? kSocketWouldBlock : -1; }

int32_t ReceiveWithFlags(SocketObject* endpoint, void* buffer, uint32_t length, int flags) {
  Use use(endpoint);
  if (!use.Held()) return -1;
  for (;;) {
    const int received = recv(use.Socket(), static_cast<char*>(buffer), Clamp(length), flags);
    if (received >= 0) return use.ClosedMeanwhile() ? -1 : received;
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK || !use.Blocking()) return TransferFailure(error);
    if (WaitFor(use, Want::kRead, kSocketNoLimit) <= 0) return -1;
  }
}

// Puts a fresh socket into an endpoint that must be empty; closes it when
// not. The socket is tied to the endpoint's event, which makes it non-blocking.
int Adopt(SocketObject* endpoint, SOCKET s) {
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (WSAEventSelect(s, endpoint->network, kNetworkEvents) != 0) {
    CloseSystemSocket(s);
    return 0;
  }
  {
    Locked hold(endpoint);
    if (endpoint->socket == INVALID_SOCKET) {
      endpoint->socket = s;
      endpoint->closing = false;
      endpoint->blocking = true;
      endpoint->connectStarted = false;
      ResetEvent(endpoint->closed);
      return 1;
    }
  }
  CloseSystemSocket(s);
  return 0;
}

}  // namespace

bool SocketLayerReady() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SocketHandle SocketEndpointNew() {
  if (!SocketLayerReady()) return nullptr;
  auto* endpoint = new (std::nothrow) SocketObject();
  if (endpoint == nullptr) return nullptr;
  endpoint->network = WSACreateEvent();
  endpoint->closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (endpoint->network == WSA_INVALID_EVENT || endpoint->closed == nullptr) {
    SocketEndpointFree(endpoint);
    return nullptr;
  }
  return endpoint;
}

void SocketEndpointFree(SocketHandle endpoint) {
  if (endpoint == nullptr) return;
  SocketClose(endpoint);
  if (endpoint->network != WSA_INVALID_EVENT) WSACloseEvent(endpoint->network);
  if (endpoint->closed != nullptr) CloseHandle(endpoint->closed);
  delete endpoint;
}

int SocketOpen(SocketHandle endpoint, int nonBlocking) {
  if (endpoint == nullptr) return 0;
  {
    Locked hold(endpoint);
    if (endpoint->socket != INVALID_SOCKET) return 0;
  }
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 0;
  BOOL inline_ = FALSE;
  // Held back until every earlier write is acknowledged, the tail of a
  // message written in more than one piece would cost a round trip more.
  BOOL noDelay = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_OOBINLINE, reinterpret_cast<const char*>(&inline_),
                 sizeof inline_) != 0 ||
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                 sizeof noDelay) != 0) {
    CloseSystemSocket(s);
    return 0;
  }
  if (!Adopt(endpoint, s)) return 0;
  if (nonBlocking) SocketSetNonBlocking(endpoint, 1);
  return 1;
}

int SocketIsOpen(SocketHandle endpoint) {
  if (endpoint == nullptr) return 0;
  Locked hold(endpoint);
  return endpoint->socket != INVALID_SOCKET && !endpoint->closing ? 1 : 0;
}

int SocketClose(SocketHandle endpoint) {
  if (endpoint == nullptr) return 1;
  SOCKET unused = INVALID_SOCKET;
  {
    Locked hold(endpoint);
    if (endpoint->socket == INVALID_SOCKET || endpoint->closing) return 1;
    // Wakes every thread waiting, sending, receiving or accepting on it.
    shutdown(endpoint->socket, SD_BOTH);
    SetEvent(endpoint->closed);
    if (endpoint->users > 0) {
      endpoint->closing = true;
      return 1;
    }
    unused = endpoint->socket;
    endpoint->socket = INVALID_SOCKET;
  }
  return CloseSystemSocket(unused);
}

int SocketSetNonBlocking(SocketHandle endpoint, int on) {
  Use use(endpoint);
  if (!use.Held()) return 0;
  Locked hold(endpoint);
  endpoint->blocking = on == 0;
  return 1;
}

int SocketConnect(SocketHandle endpoint, uint32_t address, uint16_t port) {
  Use use(endpoint);
  if (!use.Held()) return -1;
  const sockaddr_in peer = IPv4(address, port);
  {
    Locked hold(endpoint);
    endpoint->connectStarted = true;
  }
  if (connect(use.Socket(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return 1;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
  if (!use.Blocking()) return 0;
  const int outcome = WaitFor(use, Want::kConnect, kSocketNoLimit);
  return outcome == 1 && PendingError(use.Socket()) == 0 ? 1 : -1;
}

int SocketWaitConnected(SocketHandle endpoint, int32_t limitMs) {
  Use use(endpoint);
  if (!use.Held()) return -1;
  {
    // An unconnected socket is neither writable nor failed on Windows; it
    // would look like a connect under way.
    Locked hold(endpoint);
    if (!endpoint->connectStarted) return -1;
  }
  // Only a completed connect has a peer. A connect that completed at once, as
  // on loopback, is seen with that one call; one still under way, or refused,
  // is judged below.
  if (limitMs == 0 && HasPeer(use.Socket())) return use.ClosedMeanwhile() ? -1 : 1;
  const int outcome = WaitFor(use, Want::kConnect, limitMs);
  if (outcome < 0 || use.ClosedMeanwhile()) return -1;
  if (outcome == 0) return 0;
  // Only writable without an error, and with a peer, is a completed connect.
  if (outcome == 2 || PendingError(use.Socket()) != 0) return -1;
  return HasPeer(use.Socket()) ? 1 : -1;
}

int SocketWaitReadable(SocketHandle endpoint, int32_t limitMs) {
  return WaitReady(endpoint, Want::kRead, limitMs);
}

int SocketWaitWritable(SocketHandle endpoint, int32_t limitMs) {
  return WaitReady(endpoint, Want::kWrite, limitMs);
}

int32_t SocketSend(SocketHandle endpoint, const void* data, uint32_t length) {
  Use use(endpoint);
  if (!use.Held()) return -1;
  for (;;) {
    const int sent = send(use.Socket(), static_cast<const char*>(data), Clamp(length), 0);
    if (sent >= 0) return sent;
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK || !use.Blocking()) return TransferFailure(error);
    if (WaitFor(use, Want::kWrite, kSocketNoLimit) <= 0) return -1;
  }
}

int32_t SocketSendPieces(SocketHandle endpoint, const SocketPiece* pieces, uint32_t count) {
  if (count > kSocketMostPieces || (pieces == nullptr && count > 0)) return -1;
  WSABUF vector[kSocketMostPieces];
  // A single send reports its count in 32 bits, so it is offered no more.
  uint64_t total = 0;
  DWORD used = 0;
  for (; used < count && total < INT_MAX; ++used) {
    const uint64_t room = INT_MAX - total;
    const uint64_t length = pieces[used].length < room ? pieces[used].length : room;
    vector[used].buf = static_cast<char*>(const_cast<void*>(pieces[used].data));
    vector[used].len = static_cast<ULONG>(length);
    total += length;
  }
  Use use(endpoint);
  if (!use.Held()) return -1;
  for (;;) {
    DWORD sent = 0;
    if (WSASend(use.Socket(), vector, used, &sent, 0, nullptr, nullptr) == 0) {
      return static_cast<int32_t>(sent);
    }
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK || !use.Blocking()) return TransferFailure(error);
    if (WaitFor(use, Want::kWrite, kSocketNoLimit) <= 0) return -1;
  }
}

int32_t SocketReceive(SocketHandle endpoint, void* buffer, uint32_t length) {
  return ReceiveWithFlags(endpoint, buffer, length, 0);
}

int32_t SocketPeek(SocketHandle endpoint, void* buffer, uint32_t length) {
  return ReceiveWithFlags(endpoint, buffer, length, MSG_PEEK);
}

int SocketListen(SocketHandle endpoint, uint32_t address, uint16_t port, int32_t backlog) {
  Use use(endpoint);
  if (!use.Held()) return 0;
  // Windows lets a new listener take a port whose old connections wait out
  // their time anyway; SO_REUSEADDR there would let another socket take the
  // port from a live listener.
  const sockaddr_in local = IPv4(address, port);
  if (bind(use.Socket(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return 0;
  return listen(use.Socket(), backlog) == 0 ? 1 : 0;
}

uint16_t SocketLocalPort(SocketHandle endpoint) {
  Use use(endpoint);
  if (!use.Held()) return 0;
  sockaddr_in local{};
  int size = sizeof local;
  if (getsockname(use.Socket(), reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  return ntohs(local.sin_port);
}

int SocketAccept(SocketHandle listener, SocketHandle into) {
  if (into == nullptr) return 0;
  Use use(listener);
  if (!use.Held()) return 0;
  for (;;) {
    const SOCKET s = accept(use.Socket(), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      if (use.ClosedMeanwhile()) {
        CloseSystemSocket(s);
        return 0;
      }
      return Adopt(into, s);
    }
    const int error = WSAGetLastError();
    if (error == WSAECONNRESET) continue;
    if (error != WSAEWOULDBLOCK || !use.Blocking()) return 0;
    if (WaitFor(use, Want::kRead, kSocketNoLimit) <= 0) return 0;
  }
}

}  // namespace pcs::platform

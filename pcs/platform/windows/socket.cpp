#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <new>

#include "pcs/platform/backend.h"
#include "pcs/platform/system_address.h"
#include "pcs/platform/windows/endable_wait.h"
#include "pcs/platform/windows/socket_layer.h"

namespace pcs::platform {

bool SocketLayerReady() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

namespace backend {

// The system socket is always non-blocking, tied to `network` (a Windows
// Sockets event set by its network events). A blocking operation is a
// non-blocking one followed, when it would block, by a wait on `network`,
// `closed` (set by a close) and the thread's end request: that is what lets a
// close or the end of the thread reach an operation that waits, as a system
// blocking call would not let them.
struct SocketExtras {
  WSAEVENT network = WSA_INVALID_EVENT;
  HANDLE closed = nullptr;
};

namespace {

constexpr long kNetworkEvents = FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
// Windows signals writability only after a send that would have blocked, and
// Wine now and then signals no FD_ACCEPT for a connection waiting in the
// listener's backlog, so a wait for either also looks again this often. A
// wait to receive relies on its event alone: a client may have a thousand of
// them at once.
constexpr DWORD kLookAgainMs = 50;

SOCKET Of(const SocketUse& use) { return static_cast<SOCKET>(use.Socket()); }

enum class Want { kRead, kAccept, kWrite, kConnect };

// What select() says at once: 1 ready (for kConnect: writable), 0 not ready,
// -1 failure (for kConnect also: the connect failed).
int LookNow(SOCKET s, Want want) {
  fd_set read{};
  fd_set write{};
  fd_set failed{};
  FD_ZERO(&read);
  FD_ZERO(&write);
  FD_ZERO(&failed);
  const bool reading = want == Want::kRead || want == Want::kAccept;
  if (reading) FD_SET(s, &read);
  if (!reading) FD_SET(s, &write);
  // A refused non-blocking connect shows in the exception set, not as writable.
  if (want == Want::kConnect) FD_SET(s, &failed);
  timeval now{0, 0};
  const int found = select(0, &read, &write, &failed, &now);
  if (found == SOCKET_ERROR) return -1;
  if (found == 0) return 0;
  if (want == Want::kConnect && FD_ISSET(s, &failed)) return -1;
  return 1;
}

// Waits until the socket is ready as wanted: LookNow's answers, or 0 when the
// limit (kSocketNoLimit: none) passed, -1 when the socket was closed meanwhile.
int WaitFor(const SocketUse& use, Want want, int32_t limitMs) {
  const ULONGLONG deadline = limitMs < 0 ? 0 : GetTickCount64() + static_cast<ULONGLONG>(limitMs);
  SocketExtras* extras = use.Endpoint()->extras;
  const HANDLE wakers[2] = {extras->network, extras->closed};
  for (;;) {
    if (use.ClosedMeanwhile()) return -1;
    const int ready = LookNow(Of(use), want);
    if (ready != 0) return ready;
    DWORD left = limitMs < 0 ? INFINITE : MsUntil(deadline);
    if (left == 0) return 0;
    if (want != Want::kRead && left > kLookAgainMs) left = kLookAgainMs;
    const DWORD woken = EndableWait(wakers, 2, left);
    if (woken == WAIT_OBJECT_0) {
      // Takes the recorded events and clears the event; select() above is
      // what decides.
      WSANETWORKEVENTS events{};
      WSAEnumNetworkEvents(Of(use), extras->network, &events);
    } else if (woken == WAIT_OBJECT_0 + 1 || woken == WAIT_FAILED) {
      return -1;
    }
  }
}

// Whether a transfer that failed with `error` waits and goes again: only in
// the owner's blocking mode, where it waits until the socket is ready.
bool WaitedToRetry(const SocketUse& use, int error, Want want) {
  return error == WSAEWOULDBLOCK && use.Blocking() && WaitFor(use, want, kSocketNoLimit) > 0;
}

// The result of a send or receive that failed with `error`: would-block only
// in the owner's non-blocking mode.
int32_t TransferFailure(const SocketUse& use, int error) {
  return error == WSAEWOULDBLOCK && !use.Blocking() ? kSocketWouldBlock : -1;
}

}  // namespace

int SocketExtrasMake(SocketObject* endpoint) {
  if (!SocketLayerReady()) return 0;
  endpoint->extras = new (std::nothrow) SocketExtras();
  if (endpoint->extras == nullptr) return 0;
  endpoint->extras->network = WSACreateEvent();
  endpoint->extras->closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return endpoint->extras->network != WSA_INVALID_EVENT && endpoint->extras->closed != nullptr;
}

void SocketExtrasFree(SocketObject* endpoint) {
  SocketExtras* extras = endpoint->extras;
  if (extras == nullptr) return;
  if (extras->network != WSA_INVALID_EVENT) WSACloseEvent(extras->network);
  if (extras->closed != nullptr) CloseHandle(extras->closed);
  delete extras;
  endpoint->extras = nullptr;
}

SystemSocket SocketMake(int, int32_t family) {
  const bool ipv6 = family == kSocketIPv6;
  const SOCKET s = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoSystemSocket;
  BOOL inline_ = FALSE;
  DWORD only = 1;
  if (ipv6 && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only),
                         sizeof only) != 0) {
    closesocket(s);
    return kNoSystemSocket;
  }
  // Held back until every earlier write is acknowledged, the tail of a
  // message written in more than one piece would cost a round trip more.
  BOOL noDelay = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_OOBINLINE, reinterpret_cast<const char*>(&inline_),
                 sizeof inline_) != 0 ||
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                 sizeof noDelay) != 0) {
    closesocket(s);
    return kNoSystemSocket;
  }
  return static_cast<SystemSocket>(s);
}

int SocketRelease(SystemSocket socket) {
  return closesocket(static_cast<SOCKET>(socket)) == 0 ? 1 : 0;
}

// Tying the socket to the endpoint's event makes it non-blocking.
int SocketAttach(SocketObject* endpoint, SystemSocket socket) {
  const auto s = static_cast<SOCKET>(socket);
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return WSAEventSelect(s, endpoint->extras->network, kNetworkEvents) == 0 ? 1 : 0;
}

void SocketReset(SocketObject* endpoint) { ResetEvent(endpoint->extras->closed); }

// Shut down, the socket fails every operation under way; `closed` wakes
// those that wait.
void SocketShutDown(SocketObject* endpoint) {
  shutdown(static_cast<SOCKET>(endpoint->socket), SD_BOTH);
  SetEvent(endpoint->extras->closed);
}

// The system socket stays non-blocking; the owner's mode is the endpoint's.
int SocketSetMode(SystemSocket, int) { return 1; }

int SocketConnectTo(const SocketUse& use, const SocketAddress& address, uint16_t port) {
  sockaddr_storage peer{};
  const int length = SystemAddress(address, port, &peer);
  if (connect(Of(use), reinterpret_cast<const sockaddr*>(&peer), length) == 0) return 1;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
  if (!use.Blocking()) return 0;
  const int outcome = WaitFor(use, Want::kConnect, kSocketNoLimit);
  return outcome == 1 && SocketPendingError(use.Socket()) == 0 ? 1 : -1;
}

int SocketAwaitConnect(const SocketUse& use, int32_t limitMs) {
  return WaitFor(use, Want::kConnect, limitMs);
}

// A writable socket may still have failed its connect; it is asked.
bool SocketAwaitConnectIsFinal() { return false; }

int SocketAwait(const SocketUse& use, bool readable, int32_t limitMs) {
  return WaitFor(use, readable ? Want::kRead : Want::kWrite, limitMs);
}

bool SocketHasPeer(SystemSocket socket) {
  sockaddr_storage peer{};
  int size = sizeof peer;
  return getpeername(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

int SocketPendingError(SystemSocket socket) {
  int error = 0;
  int size = sizeof error;
  if (getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                 &size) != 0) {
    return WSAGetLastError();
  }
  return error;
}

int32_t SocketSendOnce(const SocketUse& use, const void* data, uint32_t length) {
  for (;;) {
    const int sent = send(Of(use), static_cast<const char*>(data), static_cast<int>(length), 0);
    if (sent >= 0) return sent;
    const int error = WSAGetLastError();
    if (!WaitedToRetry(use, error, Want::kWrite)) return TransferFailure(use, error);
  }
}

int32_t SocketSendPiecesOnce(const SocketUse& use, const SocketPiece* pieces, uint32_t count) {
  WSABUF vector[kSocketMostPieces];
  for (uint32_t i = 0; i < count; ++i) {
    vector[i].buf = static_cast<char*>(const_cast<void*>(pieces[i].data));
    vector[i].len = static_cast<ULONG>(pieces[i].length);
  }
  for (;;) {
    DWORD sent = 0;
    if (WSASend(Of(use), vector, count, &sent, 0, nullptr, nullptr) == 0) {
      return static_cast<int32_t>(sent);
    }
    const int error = WSAGetLastError();
    if (!WaitedToRetry(use, error, Want::kWrite)) return TransferFailure(use, error);
  }
}

int32_t SocketReceiveOnce(const SocketUse& use, void* buffer, uint32_t length, bool peek) {
  for (;;) {
    const int received =
        recv(Of(use), static_cast<char*>(buffer), static_cast<int>(length), peek ? MSG_PEEK : 0);
    if (received >= 0) return received;
    const int error = WSAGetLastError();
    if (!WaitedToRetry(use, error, Want::kRead)) return TransferFailure(use, error);
  }
}

int SocketBindListen(SystemSocket socket, const SocketAddress& address, uint16_t port,
                     int32_t backlog) {
  const auto s = static_cast<SOCKET>(socket);
  // Windows lets a new listener take a port whose old connections wait out
  // their time anyway; SO_REUSEADDR there would let another socket take the
  // port from a live listener.
  sockaddr_storage local{};
  const int length = SystemAddress(address, port, &local);
  if (bind(s, reinterpret_cast<const sockaddr*>(&local), length) != 0) return 0;
  return listen(s, backlog) == 0 ? 1 : 0;
}

uint16_t SocketPortOf(SystemSocket socket) {
  sockaddr_storage local{};
  int size = sizeof local;
  if (getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return 0;
  }
  return SystemAddressPort(local);
}

SystemSocket SocketAcceptNext(const SocketUse& use) {
  for (;;) {
    const SOCKET s = accept(Of(use), nullptr, nullptr);
    if (s != INVALID_SOCKET) return static_cast<SystemSocket>(s);
    const int error = WSAGetLastError();
    if (error == WSAECONNRESET) continue;
    if (error != WSAEWOULDBLOCK || !use.Blocking()) return kNoSystemSocket;
    if (WaitFor(use, Want::kAccept, kSocketNoLimit) <= 0) return kNoSystemSocket;
  }
}

}  // namespace backend
}  // namespace pcs::platform

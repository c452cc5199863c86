#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pcs/platform/backend.h"
#include "pcs/platform/system_address.h"

namespace pcs::platform::backend {
namespace {

int Fd(SystemSocket socket) { return static_cast<int>(socket); }
int Fd(const SocketUse& use) { return Fd(use.Socket()); }

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// poll() on one descriptor that resumes after a signal with the time that is
// left. The revents, or 0 when the limit passed, or -1 on failure.
int PollOne(int fd, short events, int32_t limitMs) {
  const int64_t deadline = limitMs < 0 ? 0 : NowMs() + limitMs;
  for (;;) {
    int timeout = -1;
    if (limitMs >= 0) {
      int64_t left = deadline - NowMs();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd entry{fd, events, 0};
    int result = poll(&entry, 1, timeout);
    if (result > 0) return entry.revents;
    if (result == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// The result of a send or receive that failed with `error`.
int32_t TransferFailure(int error) {
  return error == EAGAIN || error == EWOULDBLOCK ? kSocketWouldBlock : -1;
}

}  // namespace

// Linux keeps nothing beside the descriptor.
int SocketExtrasMake(SocketObject*) { return 1; }
void SocketExtrasFree(SocketObject*) {}

SystemSocket SocketMake(int nonBlocking, int32_t family) {
  const bool ipv6 = family == kSocketIPv6;
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET,
                        SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return kNoSystemSocket;
  int only = 1;
  if (ipv6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) {
    SocketRelease(static_cast<SystemSocket>(fd));
    return kNoSystemSocket;
  }
  // Urgent data stays out of the stream without asking: a new Linux socket
  // has SO_OOBINLINE off. Held back until every earlier write is
  // acknowledged, the tail of a message written in more than one piece would
  // cost a round trip more.
  int noDelay = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0) {
    SocketRelease(static_cast<SystemSocket>(fd));
    return kNoSystemSocket;
  }
  return static_cast<SystemSocket>(fd);
}

// The last release may run while the thread unwinds or inside a destructor;
// the close must not become the point at which the thread is ended.
int SocketRelease(SystemSocket socket) {
  int oldState = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
  // On Linux the descriptor is gone even when close reports EINTR.
  int result = close(Fd(socket));
  pthread_setcancelstate(oldState, nullptr);
  return result == 0 || errno == EINTR ? 1 : 0;
}

int SocketAttach(SocketObject*, SystemSocket) { return 1; }

void SocketReset(SocketObject*) {}

// The shutdown wakes every thread in a poll, send, receive or accept on it.
void SocketShutDown(SocketObject* endpoint) { shutdown(Fd(endpoint->socket), SHUT_RDWR); }

int SocketSetMode(SystemSocket socket, int nonBlocking) {
  int flags = fcntl(Fd(socket), F_GETFL);
  if (flags < 0) return 0;
  flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(Fd(socket), F_SETFL, flags) == 0 ? 1 : 0;
}

int SocketConnectTo(const SocketUse& use, const SocketAddress& address, uint16_t port) {
  sockaddr_storage peer{};
  const socklen_t length = SystemAddress(address, port, &peer);
  if (connect(Fd(use), reinterpret_cast<const sockaddr*>(&peer), length) == 0) return 1;
  // An interrupted connect goes on by itself, as a non-blocking one does.
  if (errno == EINPROGRESS || errno == EINTR) return 0;
  return -1;
}

int SocketAwaitConnect(const SocketUse& use, int32_t limitMs) {
  const int revents = PollOne(Fd(use), POLLOUT, limitMs);
  if (revents <= 0) return revents;
  // A refused connect shows as writable on Linux, with an error flag; its
  // pending error is taken with it.
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
    SocketPendingError(use.Socket());
    return -1;
  }
  return 1;
}

// A connecting socket polls writable only once it is connected, and a
// refused or broken connect shows POLLERR or POLLHUP, which fail above.
bool SocketAwaitConnectIsFinal() { return true; }

int SocketAwait(const SocketUse& use, bool readable, int32_t limitMs) {
  const int revents = PollOne(Fd(use), readable ? POLLIN : POLLOUT, limitMs);
  if (revents < 0 || (revents & POLLNVAL)) return -1;
  return revents != 0 ? 1 : 0;
}

bool SocketHasPeer(SystemSocket socket) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  return getpeername(Fd(socket), reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

int SocketPendingError(SystemSocket socket) {
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

int32_t SocketSendOnce(const SocketUse& use, const void* data, uint32_t length) {
  for (;;) {
    const ssize_t sent = send(Fd(use), data, length, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int32_t>(sent);
    if (errno != EINTR) return TransferFailure(errno);
  }
}

int32_t SocketSendPiecesOnce(const SocketUse& use, const SocketPiece* pieces, uint32_t count) {
  iovec vector[kSocketMostPieces];
  for (uint32_t i = 0; i < count; ++i) {
    vector[i].iov_base = const_cast<void*>(pieces[i].data);
    vector[i].iov_len = pieces[i].length;
  }
  msghdr message{};
  message.msg_iov = vector;
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t sent = sendmsg(Fd(use), &message, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int32_t>(sent);
    if (errno != EINTR) return TransferFailure(errno);
  }
}

int32_t SocketReceiveOnce(const SocketUse& use, void* buffer, uint32_t length, bool peek) {
  for (;;) {
    const ssize_t received = recv(Fd(use), buffer, length, peek ? MSG_PEEK : 0);
    if (received >= 0) return static_cast<int32_t>(received);
    if (errno != EINTR) return TransferFailure(errno);
  }
}

int SocketBindListen(SystemSocket socket, const SocketAddress& address, uint16_t port,
                     int32_t backlog) {
  int reuse = 1;
  setsockopt(Fd(socket), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_storage local{};
  const socklen_t length = SystemAddress(address, port, &local);
  if (bind(Fd(socket), reinterpret_cast<const sockaddr*>(&local), length) != 0) return 0;
  return listen(Fd(socket), backlog) == 0 ? 1 : 0;
}

uint16_t SocketPortOf(SystemSocket socket) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  return SystemAddressPort(local);
}

SystemSocket SocketAcceptNext(const SocketUse& use) {
  for (;;) {
    const int fd = accept4(Fd(use), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return static_cast<SystemSocket>(fd);
    if (errno != EINTR && errno != ECONNABORTED) return kNoSystemSocket;
  }
}

}  // namespace pcs::platform::backend

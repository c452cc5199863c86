#include "pcs/platform/socket.h"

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

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <new>

namespace pcs::platform {

// `fd` is the descriptor in the endpoint, -1 for none. Every operation holds
// it as one of `users` while it runs. A close from another thread marks it
// `closing` and shuts it down, which wakes every user; the descriptor itself
// is released by whoever brings `users` to 0 with `closing` set, so its number
// cannot be handed out again while a user might still act on it.
struct SocketObject {
  std::mutex lock;
  int fd = -1;
  int users = 0;
  bool closing = false;
};

namespace {

// The last release may run while the thread unwinds or inside a destructor;
// the close must not become the point at which the thread is ended.
int CloseDescriptor(int fd) {
  int oldState = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
  // On Linux the descriptor is gone even when close reports EINTR.
  int result = close(fd);
  pthread_setcancelstate(oldState, nullptr);
  return result == 0 || errno == EINTR ? 1 : 0;
}

// One operation's hold on the descriptor of an endpoint; it holds nothing when
// the endpoint has no socket or it is being closed.
class Use {
 public:
  explicit Use(SocketObject* endpoint) : endpoint_(endpoint) {
    if (endpoint_ == nullptr) return;
    std::lock_guard<std::mutex> guard(endpoint_->lock);
    if (endpoint_->fd < 0 || endpoint_->closing) return;
    ++endpoint_->users;
    fd_ = endpoint_->fd;
  }
  ~Use() {
    if (fd_ < 0) return;
    int lastOfClosed = -1;
    {
      std::lock_guard<std::mutex> guard(endpoint_->lock);
      if (--endpoint_->users == 0 && endpoint_->closing) {
        lastOfClosed = endpoint_->fd;
        endpoint_->fd = -1;
        endpoint_->closing = false;
      }
    }
    if (lastOfClosed >= 0) CloseDescriptor(lastOfClosed);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  bool Held() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // True once another thread has closed the socket while this use runs.
  bool ClosedMeanwhile() const {
    std::lock_guard<std::mutex> guard(endpoint_->lock);
    return endpoint_->closing;
  }

 private:
  SocketObject* endpoint_;
  int fd_ = -1;
};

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

int WaitReady(SocketObject* endpoint, short events, int32_t limitMs) {
  Use use(endpoint);
  if (!use.Held()) return -1;
  int revents = PollOne(use.Fd(), events, limitMs);
  if (revents < 0 || use.ClosedMeanwhile()) return -1;
  if (revents & POLLNVAL) return -1;
  return revents != 0 ? 1 : 0;
}

sockaddr_in IPv4(uint32_t address, uint16_t port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(address);
  return peer;
}

bool HasPeer(int fd) {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

int PendingError(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

// The result of a send or receive that failed with `error`.
int32_t TransferFailure(int error) {
  return error == EAGAIN || error == EWOULDBLOCK ? kSocketWouldBlock : -1;
}

int32_t ReceiveWithFlags(SocketObject* endpoint, void* buffer, uint32_t length, int flags) {
  Use use(endpoint);
  if (!use.Held()) return -1;
  const size_t size = length > INT32_MAX ? size_t{INT32_MAX} : size_t{length};
  for (;;) {
    ssize_t received = recv(use.Fd(), buffer, size, flags);
    if (received >= 0) return use.ClosedMeanwhile() ? -1 : static_cast<int32_t>(received);
    if (errno != EINTR) return TransferFailure(errno);
  }
}

// Puts a fresh descriptor into an endpoint that must be empty; closes it when not.
int Adopt(SocketObject* endpoint, int fd) {
  {
    std::lock_guard<std::mutex> guard(endpoint->lock);
    if (endpoint->fd < 0) {
      endpoint->fd = fd;
      endpoint->closing = false;
      return 1;
    }
  }
  CloseDescriptor(fd);
  return 0;
}

}  // namespace

SocketHandle SocketEndpointNew() { return new (std::nothrow) SocketObject(); }

void SocketEndpointFree(SocketHandle endpoint) {
  if (endpoint == nullptr) return;
  SocketClose(endpoint);
  delete endpoint;
}

int SocketOpen(SocketHandle endpoint, int nonBlocking) {
  if (endpoint == nullptr) return 0;
  {
    std::lock_guard<std::mutex> guard(endpoint->lock);
    if (endpoint->fd >= 0) return 0;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return 0;
  int inline_ = 0;
  // Held back until every earlier write is acknowledged, the tail of a
  // message written in more than one piece would cost a round trip more.
  int noDelay = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &inline_, sizeof inline_) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0) {
    CloseDescriptor(fd);
    return 0;
  }
  return Adopt(endpoint, fd);
}

int SocketIsOpen(SocketHandle endpoint) {
  if (endpoint == nullptr) return 0;
  std::lock_guard<std::mutex> guard(endpoint->lock);
  return endpoint->fd >= 0 && !endpoint->closing ? 1 : 0;
}

int SocketClose(SocketHandle endpoint) {
  if (endpoint == nullptr) return 1;
  int unused = -1;
  {
    std::lock_guard<std::mutex> guard(endpoint->lock);
    if (endpoint->fd < 0 || endpoint->closing) return 1;
    // Wakes every thread waiting, sending, receiving or accepting on it.
    shutdown(endpoint->fd, SHUT_RDWR);
    if (endpoint->users > 0) {
      endpoint->closing = true;
      return 1;
    }
    unused = endpoint->fd;
    endpoint->fd = -1;
  }
  return CloseDescriptor(unused);
}

int SocketSetNonBlocking(SocketHandle endpoint, int on) {
  Use use(endpoint);
  if (!use.Held()) return 0;
  int flags = fcntl(use.Fd(), F_GETFL);
  if (flags < 0) return 0;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(use.Fd(), F_SETFL, flags) == 0 ? 1 : 0;
}

int SocketConnect(SocketHandle endpoint, uint32_t address, uint16_t port) {
  Use use(endpoint);
  if (!use.Held()) return -1;
  sockaddr_in peer = IPv4(address, port);
  if (connect(use.Fd(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return 1;
  // An interrupted connect goes on by itself, as a non-blocking one does.
  if (errno == EINPROGRESS || errno == EINTR) return 0;
  return -1;
}

int SocketWaitConnected(SocketHandle endpoint, int32_t limitMs) {
  Use use(endpoint);
  if (!use.Held()) return -1;
  // Only a completed connect has a peer. A connect that completed at once, as
  // on loopback, is seen with that one call; one still under way, or refused,
  // is judged below.
  if (limitMs == 0 && HasPeer(use.Fd())) return use.ClosedMeanwhile() ? -1 : 1;
  int revents = PollOne(use.Fd(), POLLOUT, limitMs);
  if (revents < 0 || use.ClosedMeanwhile()) return -1;
  if (revents == 0) return 0;
  // A refused connect shows as writable on Linux; only writable without an
  // error, and with a peer, is a completed connect.
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
    PendingError(use.Fd());
    return -1;
  }
  if (PendingError(use.Fd()) != 0) return -1;
  return HasPeer(use.Fd()) ? 1 : -1;
}

int SocketWaitReadable(SocketHandle endpoint, int32_t limitMs) {
  return WaitReady(endpoint, POLLIN, limitMs);
}

int SocketWaitWritable(SocketHandle endpoint, int32_t limitMs) {
  return WaitReady(endpoint, POLLOUT, limitMs);
}

int32_t SocketSend(SocketHandle endpoint, const void* data, uint32_t length) {
  Use use(endpoint);
  if (!use.Held()) return -1;
  const size_t size = length > INT32_MAX ? size_t{INT32_MAX} : size_t{length};
  for (;;) {
    ssize_t sent = send(use.Fd(), data, size, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int32_t>(sent);
    if (errno != EINTR) return TransferFailure(errno);
  }
}

int32_t SocketSendPieces(SocketHandle endpoint, const SocketPiece* pieces, uint32_t count) {
  if (count > kSocketMostPieces || (pieces == nullptr && count > 0)) return -1;
  iovec vector[kSocketMostPieces];
  // A single send reports its count in 32 bits, so it is offered no more.
  size_t total = 0;
  uint32_t used = 0;
  for (; used < count && total < INT32_MAX; ++used) {
    const size_t length = std::min<size_t>(pieces[used].length, size_t{INT32_MAX} - total);
    vector[used].iov_base = const_cast<void*>(pieces[used].data);
    vector[used].iov_len = length;
    total += length;
  }
  Use use(endpoint);
  if (!use.Held()) return -1;
  msghdr message{};
  message.msg_iov = vector;
  message.msg_iovlen = used;
  for (;;) {
    ssize_t sent = sendmsg(use.Fd(), &message, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int32_t>(sent);
    if (errno != EINTR) return TransferFailure(errno);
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
  int reuse = 1;
  setsockopt(use.Fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in local = IPv4(address, port);
  if (bind(use.Fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return 0;
  return listen(use.Fd(), backlog) == 0 ? 1 : 0;
}

uint16_t SocketLocalPort(SocketHandle endpoint) {
  Use use(endpoint);
  if (!use.Held()) return 0;
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (getsockname(use.Fd(), reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  return ntohs(local.sin_port);
}

int SocketAccept(SocketHandle listener, SocketHandle into) {
  if (into == nullptr) return 0;
  Use use(listener);
  if (!use.Held()) return 0;
  for (;;) {
    int fd = accept4(use.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (use.ClosedMeanwhile()) {
        CloseDescriptor(fd);
        return 0;
      }
      return Adopt(into, fd);
    }
    if (errno != EINTR && errno != ECONNABORTED) return 0;
  }
}

}  // namespace pcs::platform

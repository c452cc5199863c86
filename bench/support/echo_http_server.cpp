/*
 * Answers each connection with one fixed reply once its request is whole. RunEchoHttpServer opens
 * the listeners, prints their port and hands each one to a thread running Serve, which accepts
 * connections, gathers their bytes by descriptor and asks Whole after each round of reads. The
 * threads share no mutable data, as each has its own epoll set, listener and buffers, so nothing
 * is locked.
 */
#include "bench/support/echo_http_server.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pcs::bench {
namespace {

constexpr std::string_view kReply =
    "HTTP/1.0 200 OK\r\nServer: PCS/1.00\r\nContent-Type: application/octet-stream\r\n"
    "Content-Length: 5\r\n\r\nhello";
constexpr size_t kMostRequestBytes = 65536;

int Listener(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Needed before bind on every listener, the first included, or the later ones could not bind the
  // same port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 4096) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

// Whether the request in `bytes` is whole: its head and as many body bytes as
// its Content-Length says (none without one).
bool Whole(const std::string& bytes) {
  const size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  const std::string_view head(bytes.data(), headEnd);
  size_t length = 0;
  for (size_t at = 0; at < head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    constexpr std::string_view kName = "content-length:";
    if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
      // The copy gives strtoul a terminated string; it skips the blank after the colon and yields
      // 0 when no digits follow.
      length = std::strtoul(std::string(line.substr(kName.size())).c_str(), nullptr, 10);
    }
    at = end + 2;
  }
  // The 4 is the blank line's "\r\n\r\n": with headEnd 60 and a length of 5, 69 bytes are needed.
  return bytes.size() >= headEnd + 4 + length;
}

void Serve(int listener) {
  const int poller = epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) return;
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.fd = listener;
  epoll_ctl(poller, EPOLL_CTL_ADD, listener, &watch);
  std::vector<std::string> pending;  // by descriptor
  epoll_event events[256];
  char buffer[4096];
  const auto drop = [&pending](int fd) {
    // The kernel hands descriptor numbers out again, so the next connection under this one must
    // find an empty buffer.
    pending[static_cast<size_t>(fd)].clear();
    close(fd);  // which also takes it out of the epoll set
  };
  for (;;) {
    const int count = epoll_wait(poller, events, 256, -1);
    if (count < 0 && errno != EINTR) return;
    for (int i = 0; i < count; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        // The listener does not block, so one wakeup takes all waiting connections until accept4
        // fails.
        for (;;) {
          const int accepted = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (accepted < 0) break;
          // Indexed by descriptor: number 9 needs 10 entries.
          if (pending.size() <= static_cast<size_t>(accepted)) {
            pending.resize(static_cast<size_t>(accepted) + 1);
          }
          epoll_event read{};
          read.events = EPOLLIN;
          read.data.fd = accepted;
          epoll_ctl(poller, EPOLL_CTL_ADD, accepted, &read);
        }
        continue;
      }
      std::string& bytes = pending[static_cast<size_t>(fd)];
      bool closed = false;
      for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          bytes.append(buffer, static_cast<size_t>(n));
          continue;
        }
        // Zero is the peer's end of stream; EAGAIN only means drained for now, and the bytes so
        // far are kept for the next event.
        closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        break;
      }
      // Tested before closed, so a client that shuts its sending side after a whole request still
      // gets the reply.
      if (Whole(bytes)) {
        // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
        // process.
        send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL);
        drop(fd);
      } else if (closed || bytes.size() > kMostRequestBytes) {
        drop(fd);
      }
    }
  }
}

}  // namespace

int RunEchoHttpServer(int threads) {
  if (threads < 1) threads = 1;
  std::vector<int> listeners;
  const int first = Listener(0);
  if (first < 0) return 1;
  listeners.push_back(first);
  const uint16_t port = PortOf(first);
  for (int i = 1; i < threads; ++i) {
    const int more = Listener(port);
    if (more < 0) return 1;
    listeners.push_back(more);
  }
  std::printf("%u\n", static_cast<unsigned>(port));
  // Standard output into a pipe is buffered, and the joins below wait on endless loops, so a
  // reader would otherwise not see the port.
  std::fflush(stdout);
  std::vector<std::thread> loops;
  for (int fd : listeners) loops.emplace_back(Serve, fd);
  for (auto& loop : loops) loop.join();
  return 0;
}

}  // namespace pcs::bench

/*
 * Binds a datagram socket in a fresh folder and points the library's event log at it, so that
 * Next() can read the records back. The path is handed over only after the bind has worked; a
 * failure before that leaves fd_ at -1 and the catcher not ready.
 */
#include "tests/support/syslog_catcher.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "pcs/platform/event_log.h"

namespace pcs::testing {

SyslogCatcher::SyslogCatcher() {
  char folder[] = "/tmp/pcs-syslog-XXXXXX";
  if (mkdtemp(folder) == nullptr) return;
  folder_ = folder;
  path_ = folder_ + "/log";
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
  platform::SetEventLogSocketPath(path_.c_str());
}

SyslogCatcher::~SyslogCatcher() {
  platform::SetEventLogSocketPath(nullptr);
  if (fd_ >= 0) close(fd_);
  if (!path_.empty()) unlink(path_.c_str());
  // rmdir takes only an empty folder, so the socket's file has to go first.
  if (!folder_.empty()) rmdir(folder_.c_str());
}

std::optional<std::string> SyslogCatcher::Next(int timeoutMs) {
  if (fd_ < 0) return std::nullopt;
  pollfd ready{fd_, POLLIN, 0};
  if (poll(&ready, 1, timeoutMs) <= 0) return std::nullopt;
  std::vector<char> buffer(65536);
  // A datagram socket keeps record boundaries, so one recv takes one record; bytes past 65536
  // would be cut off.
  const ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
  if (got < 0) return std::nullopt;
  return std::string(buffer.data(), static_cast<size_t>(got));
}

}  // namespace pcs::testing

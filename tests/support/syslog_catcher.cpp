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

std::optional<SyslogRecord> ParseSyslogRecord(const std::string& raw) {
  if (raw.empty() || raw[0] != '<') return std::nullopt;
  const size_t close = raw.find('>');
  if (close == std::string::npos || close == 1) return std::nullopt;
  SyslogRecord record;
  record.priority = std::atoi(raw.substr(1, close - 1).c_str());
  // Eight space-separated fields, then the text as it is.
  std::vector<std::string> fields;
  size_t at = close + 1;
  for (int i = 0; i < 7; ++i) {
    const size_t space = raw.find(' ', at);
    if (space == std::string::npos) return std::nullopt;
    fields.push_back(raw.substr(at, space - at));
    at = space + 1;
  }
  record.version = std::atoi(fields[0].c_str());
  record.timestamp = fields[1];
  record.host = fields[2];
  record.appName = fields[3];
  record.procId = fields[4];
  record.msgId = fields[5];
  record.structuredData = fields[6];
  record.text = raw.substr(at);
  return record;
}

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
  if (!folder_.empty()) rmdir(folder_.c_str());
}

std::optional<std::string> SyslogCatcher::Next(int timeoutMs) {
  if (fd_ < 0) return std::nullopt;
  pollfd ready{fd_, POLLIN, 0};
  if (poll(&ready, 1, timeoutMs) <= 0) return std::nullopt;
  std::vector<char> buffer(65536);
  const ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
  if (got < 0) return std::nullopt;
  return std::string(buffer.data(), static_cast<size_t>(got));
}

}  // namespace pcs::testing

#include "pcs/platform/event_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "pcs/platform/thread.h"

namespace pcs::platform {
namespace {

constexpr const char* kSystemLogPath = "/dev/log";
constexpr int kPriority = 1 * 8 + 3;  // facility user, severity error
// Room for the header and a text of 1023 bytes, well inside what any log
// socket takes in one datagram. A longer text is cut.
constexpr size_t kRecordSize = 2048;

std::atomic<const char*> logPath{nullptr};

// Copies text into a header field: printable ASCII without spaces, at most
// size - 1 bytes, never empty ("-").
void HeaderField(const char* text, char* field, size_t size) {
  size_t length = 0;
  for (const char* c = text; c != nullptr && *c != '\0' && length + 1 < size; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    field[length++] = byte > 32 && byte < 127 ? *c : '_';
  }
  if (length == 0) field[length++] = '-';
  field[length] = '\0';
}

// RFC 3339 in UTC with microseconds, or "-" when the clock cannot tell.
void Timestamp(char* text, size_t size) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  char seconds[32];
  if (gmtime_r(&now.tv_sec, &utc) == nullptr ||
      std::strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &utc) == 0 ||
      std::snprintf(text, size, "%s.%06dZ", seconds, static_cast<int>(now.tv_nsec / 1000L)) <= 0) {
    std::memcpy(text, "-", 2);
  }
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

int WriteErrorEvent(const char* source, uint32_t eventId, const char* text) {
  // The socket calls are points where a thread can be ended; a report is
  // never cut short, and no descriptor is left behind.
  ThreadEndDeferral deferral;
  const char* path = logPath.load();
  if (path == nullptr) path = kSystemLogPath;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t pathLength = std::strlen(path);
  if (pathLength >= sizeof address.sun_path) return 0;
  std::memcpy(address.sun_path, path, pathLength + 1);

  char stamp[48];
  Timestamp(stamp, sizeof stamp);
  char rawHost[256] = {};
  if (gethostname(rawHost, sizeof rawHost - 1) != 0) rawHost[0] = '\0';
  char host[256];
  HeaderField(rawHost, host, sizeof host);
  char appName[49];
  HeaderField(source, appName, sizeof appName);

  char record[kRecordSize];
  const int length =
      std::snprintf(record, sizeof record, "<%d>1 %s %s %s %ld %u - %s", kPriority, stamp, host,
                    appName, static_cast<long>(getpid()), eventId, text != nullptr ? text : "");
  if (length < 0) return 0;
  const size_t size =
      static_cast<size_t>(length) < sizeof record ? static_cast<size_t>(length) : sizeof record - 1;

  Descriptor log(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (log.Get() < 0) return 0;
  // A full log queue drops the report rather than holding the thread.
  const ssize_t sent = sendto(log.Get(), record, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return sent == static_cast<ssize_t>(size) ? 1 : 0;
}

void SetEventLogSocketPath(const char* path) { logPath.store(path); }

}  // namespace pcs::platform

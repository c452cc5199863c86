#include "pcs/platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

namespace pcs::platform {

struct TerminalObject {
  int device = -1;
  // A cancel writes to this pipe; a read waits for the terminal and the pipe.
  int wakeRead = -1;
  int wakeWrite = -1;
  std::atomic<int> cancelled{0};
};

namespace {

// The terminal's settings with echo off for as long as the object lives. A
// line end is still shown, so that the next output starts on a line of its own.
// What was typed before is dropped: it was not typed as an answer to this.
class EchoOff {
 public:
  explicit EchoOff(int device) : device_(device) {
    if (tcgetattr(device_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    quiet.c_lflag |= ECHONL;
    active_ = tcsetattr(device_, TCSAFLUSH, &quiet) == 0;
  }
  // What was typed after the line ends is kept for the next question.
  ~EchoOff() {
    if (!active_) return;
    while (tcsetattr(device_, TCSANOW, &saved_) != 0 && errno == EINTR) {
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  bool Active() const { return active_; }

 private:
  int device_;
  termios saved_{};
  bool active_ = false;
};

void CloseIfOpen(int descriptor) {
  if (descriptor >= 0) close(descriptor);
}

// Waits until the terminal has input (1) or a cancel came (0), or the wait
// failed (-1).
int WaitForInput(TerminalObject* terminal) {
  for (;;) {
    if (terminal->cancelled.load() != 0) return 0;
    pollfd entries[2] = {{terminal->device, POLLIN, 0}, {terminal->wakeRead, POLLIN, 0}};
    const int ready = poll(entries, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (entries[1].revents != 0 || terminal->cancelled.load() != 0) return 0;
    if (entries[0].revents != 0) return 1;
  }
}

}  // namespace

TerminalHandle TerminalOpen() {
  auto* terminal = new (std::nothrow) TerminalObject;
  if (terminal == nullptr) return nullptr;
  int wake[2];
  terminal->device = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal->device < 0 || pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    CloseIfOpen(terminal->device);
    delete terminal;
    return nullptr;
  }
  terminal->wakeRead = wake[0];
  terminal->wakeWrite = wake[1];
  return terminal;
}

int TerminalWrite(TerminalHandle terminal, const char* text) {
  if (terminal == nullptr || text == nullptr) return 0;
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t count = write(terminal->device, text, left);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return 0;
    text += count;
    left -= static_cast<size_t>(count);
  }
  return 1;
}

int32_t TerminalAsk(TerminalHandle terminal, const char* question, char* buffer, uint32_t size,
                    int echo) {
  if (terminal == nullptr || buffer == nullptr || size == 0) return -1;
  buffer[0] = '\0';
  std::optional<EchoOff> quiet;
  if (echo == 0) {
    // A terminal that cannot hide what is typed is not asked for a secret.
    quiet.emplace(terminal->device);
    if (!quiet->Active()) return -1;
  }
  if (question != nullptr && TerminalWrite(terminal, question) == 0) return -1;

  // The terminal hands over whole lines; a byte at a time, nothing past the
  // line end is taken from it.
  uint32_t length = 0;
  bool tooLong = false;
  for (;;) {
    const int ready = WaitForInput(terminal);
    if (ready <= 0) break;
    char byte = 0;
    const ssize_t count = read(terminal->device, &byte, 1);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count <= 0) break;
    if (byte == '\n' && tooLong) {
      std::memset(buffer, 0, length);
      return -2;
    }
    if (byte == '\n') {
      buffer[length] = '\0';
      return static_cast<int32_t>(length);
    }
    if (length + 1 < size) {
      buffer[length++] = byte;
    } else {
      tooLong = true;
    }
  }
  std::memset(buffer, 0, length);
  return -1;
}

int TerminalCancelRead(TerminalHandle terminal) {
  if (terminal == nullptr) return 0;
  terminal->cancelled.store(1);
  const char wake = 1;
  while (write(terminal->wakeWrite, &wake, 1) < 0 && errno == EINTR) {
  }
  return 1;
}

int TerminalClose(TerminalHandle terminal) {
  if (terminal == nullptr) return 0;
  CloseIfOpen(terminal->device);
  CloseIfOpen(terminal->wakeRead);
  CloseIfOpen(terminal->wakeWrite);
  delete terminal;
  return 1;
}

}  // namespace pcs::platform

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>

#include "pcs/platform/backend.h"

namespace pcs::platform {

struct TerminalObject {
  int device = -1;
  // A cancel writes to this pipe; a read waits for the terminal and the pipe.
  int wakeRead = -1;
  int wakeWrite = -1;
  std::atomic<int> cancelled{0};
};

namespace {

// Signals a hidden question takes while it is under way: the stop from the
// keyboard (so that whoever gets the terminal next gets it as it was), the
// continue after any stop (so that what is typed next stays hidden), and the
// ends that come from the terminal rather than through a cancel.
constexpr int kTakenSignals[] = {SIGTSTP, SIGCONT, SIGHUP, SIGQUIT};
// The byte a cancel writes to the wake pipe; a taken signal writes its number.
constexpr char kCancelByte = 0;

// The wake pipes of the hidden questions under way (a descriptor plus one; 0:
// free), read by the handler in whatever thread the signal lands.
std::atomic<int> hiddenWakes[8];
std::mutex hiddenLock;
int hiddenCount = 0;
struct sigaction previousActions[std::size(kTakenSignals)];
bool taken[std::size(kTakenSignals)] = {};

void NoteSignal(int number) {
  const int savedError = errno;
  const char byte = static_cast<char>(number);
  for (std::atomic<int>& slot : hiddenWakes) {
    const int wake = slot.load() - 1;
    if (wake >= 0) {
      [[maybe_unused]] const ssize_t written = write(wake, &byte, 1);
    }
  }
  errno = savedError;
}

// Puts the question's wake pipe on the list the signal handler writes to for
// as long as the object lives; the first one in takes the signals, the last
// one out gives them back as they were. A signal ignored before stays ignored
// (a continue is always taken: ignoring it does not keep the process stopped).
class SignalsTaken {
 public:
  explicit SignalsTaken(int wake) {
    std::lock_guard<std::mutex> lock(hiddenLock);
    for (std::atomic<int>& slot : hiddenWakes) {
      int free = 0;
      if (slot.compare_exchange_strong(free, wake + 1)) {
        slot_ = &slot;
        break;
      }
    }
    if (slot_ == nullptr || hiddenCount++ > 0) return;
    struct sigaction action {};
    action.sa_handler = NoteSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kTakenSignals); ++i) {
      const int number = kTakenSignals[i];
      taken[i] = sigaction(number, nullptr, &previousActions[i]) == 0 &&
                 (number == SIGCONT || previousActions[i].sa_handler != SIG_IGN) &&
                 sigaction(number, &action, nullptr) == 0;
    }
  }
  ~SignalsTaken() {
    if (slot_ == nullptr) return;
    std::lock_guard<std::mutex> lock(hiddenLock);
    slot_->store(0);
    if (--hiddenCount > 0) return;
    for (size_t i = 0; i < std::size(kTakenSignals); ++i) {
      if (taken[i]) sigaction(kTakenSignals[i], &previousActions[i], nullptr);
    }
  }
  SignalsTaken(const SignalsTaken&) = delete;
  SignalsTaken& operator=(const SignalsTaken&) = delete;

 private:
  std::atomic<int>* slot_ = nullptr;
};

bool InForeground(int device) { return tcgetpgrp(device) == getpgrp(); }

int SetSettings(int device, const termios& settings, int when) {
  for (;;) {
    if (tcsetattr(device, when, &settings) == 0) return 1;
    if (errno != EINTR) return 0;
  }
}

// The terminal's settings with echo off for as long as the object lives. A
// line end is still shown, so that the next output starts on a line of its own.
// What was typed before is dropped: it was not typed as an answer to this.
class EchoOff {
 public:
  explicit EchoOff(int device) : device_(device) {
    if (tcgetattr(device_, &saved_) != 0) return;
    quiet_ = saved_;
    quiet_.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    quiet_.c_lflag |= ECHONL;
    active_ = SetSettings(device_, quiet_, TCSAFLUSH) == 1;
  }
  // What was typed after the line ends is kept for the next question.
  ~EchoOff() {
    if (active_) SetSettings(device_, saved_, TCSANOW);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  bool Active() const { return active_; }

  // Acts on a signal the question took; false when it ends the question.
  bool Take(int number) {
    if (number == SIGCONT) {
      // A shell that gave the terminal back to the job may have turned echo
      // on again while it was stopped. In the background the terminal is not
      // the process's to change; the continue that brings it back comes later.
      if (InForeground(device_)) SetSettings(device_, quiet_, TCSANOW);
      return true;
    }
    SetSettings(device_, saved_, TCSANOW);
    if (number != SIGTSTP) return false;
    // Stopped as the keyboard asked, with the terminal as it was; the continue
    // hides again.
    kill(getpid(), SIGSTOP);
    return true;
  }

 private:
  int device_;
  termios saved_{};
  termios quiet_{};
  bool active_ = false;
};

void CloseIfOpen(int descriptor) {
  if (descriptor >= 0) close(descriptor);
}

// Waits until the terminal has input (1) or a cancel came (0), or the wait
// failed (-1). A signal taken for a hidden question is acted on by `quiet`;
// one that ends the question ends the wait with 0 and is left in `ended`.
int WaitForInput(TerminalObject* terminal, EchoOff* quiet, int* ended) {
  for (;;) {
    if (terminal->cancelled.load() != 0) return 0;
    pollfd entries[2] = {{terminal->device, POLLIN, 0}, {terminal->wakeRead, POLLIN, 0}};
    const int ready = poll(entries, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (terminal->cancelled.load() != 0) return 0;
    if (entries[1].revents != 0) {
      char bytes[16];
      ssize_t count = 0;
      while ((count = read(terminal->wakeRead, bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
          if (bytes[i] == kCancelByte || quiet == nullptr) continue;
          if (!quiet->Take(bytes[i])) {
            *ended = bytes[i];
            return 0;
          }
        }
      }
      continue;
    }
    if (entries[0].revents != 0) return 1;
  }
}

}  // namespace

namespace backend {

TerminalHandle TerminalMake() {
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

int TerminalWriteAll(TerminalHandle terminal, const char* text, size_t length) {
  size_t left = length;
  while (left > 0) {
    const ssize_t count = write(terminal->device, text, left);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return 0;
    text += count;
    left -= static_cast<size_t>(count);
  }
  return 1;
}

}  // namespace backend

namespace {

int32_t Ask(TerminalHandle terminal, const char* question, int echo, TypedLine* line, int* ended) {
  std::optional<SignalsTaken> signals;
  std::optional<EchoOff> quiet;
  if (echo == 0) {
    // Taken first, so that no stop or continue falls between hiding and
    // knowing to hide again.
    signals.emplace(terminal->wakeWrite);
    // A terminal that cannot hide what is typed is not asked for a secret.
    quiet.emplace(terminal->device);
    if (!quiet->Active()) return -1;
  }
  if (question != nullptr && TerminalWrite(terminal, question) == 0) return -1;

  // The terminal hands over whole lines; a byte at a time, nothing past the
  // line end is taken from it.
  for (;;) {
    const int ready = WaitForInput(terminal, quiet.has_value() ? &*quiet : nullptr, ended);
    if (ready <= 0) break;
    char byte = 0;
    const ssize_t count = read(terminal->device, &byte, 1);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count <= 0) break;
    if (line->Take(byte)) return line->Ended();
  }
  return line->Unanswered();
}

}  // namespace

namespace backend {

int32_t TerminalReadLine(TerminalHandle terminal, const char* question, int echo, TypedLine* line) {
  int ended = 0;
  const int32_t length = Ask(terminal, question, echo, line, &ended);
  // A signal that ends the process comes again now that the terminal is as it
  // was and the signal's own handling is back.
  if (ended != 0) kill(getpid(), ended);
  return length;
}

void TerminalCancel(TerminalHandle terminal) {
  terminal->cancelled.store(1);
  while (write(terminal->wakeWrite, &kCancelByte, 1) < 0 && errno == EINTR) {
  }
}

void TerminalFree(TerminalHandle terminal) {
  CloseIfOpen(terminal->device);
  CloseIfOpen(terminal->wakeRead);
  CloseIfOpen(terminal->wakeWrite);
  delete terminal;
}

}  // namespace backend
}  // namespace pcs::platform

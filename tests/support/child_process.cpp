/*
 * Runs a program as a child process for a test, with its standard output on a pipe and, if asked
 * for, a pseudo-terminal as its input and error output. The constructor forks and executes;
 * afterwards the test reads lines, types at the terminal, sends signals and waits. Bytes read
 * ahead are kept between calls, pipe output in pending_ and terminal output in shown_, so a call
 * may be answered from what an earlier one read. Limits are in milliseconds and are turned into
 * deadlines on a steady clock, so that interrupted or partial reads do not extend them.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace pcs::testing {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& errorPath)
    : ChildProcess(program, arguments, [&] {
        ChildOptions options;
        options.errorPath = errorPath;
        return options;
      }()) {}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const ChildOptions& options) {
  // Everything the child needs is made before the fork: after it, in a process
  // with other threads, the child may only make plain system calls.
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // The pointers lead into the strings of words, which must not change from here until the exec.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const char* errorFile = options.errorPath.empty() ? nullptr : options.errorPath.c_str();
  const char* inputFile = options.inputPath.empty() ? "/dev/null" : options.inputPath.c_str();
  if (options.terminal) {
    terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The constructor returns rather than throws, so the destructor still runs and closes a
    // terminal_ opened before the failure.
    if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0) return;
    const char* name = ptsname(terminal_);
    if (name == nullptr) return;
    terminalName_ = name;
  }
  const char* terminalFile = options.terminal ? terminalName_.c_str() : nullptr;

  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    return;
  }
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl call sends no death signal any more; a changed parent id
    // reveals that case.
    if (getppid() != parent) _exit(127);
    // A session of its own: the test's terminal, if it has one, is not the
    // child's, so that nothing the child asks lands there.
    setsid();
    // The copy made by dup2 lacks the close-on-exec flag, so it survives execv while both pipe
    // ends close.
    dup2(pipeEnds[1], STDOUT_FILENO);
    if (terminalFile != nullptr) {
      // The first terminal a session leader opens becomes its controlling one.
      const int slave = open(terminalFile, O_RDWR);
      if (slave < 0) _exit(127);
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, STDIN_FILENO);
      dup2(slave, STDERR_FILENO);
      // Opened without close-on-exec, so it is closed by hand, unless it is itself one of the
      // three standard descriptors.
      if (slave > STDERR_FILENO) close(slave);
    } else {
      const int input = open(inputFile, O_RDONLY | O_CLOEXEC);
      if (input >= 0) dup2(input, STDIN_FILENO);
    }
    // Comes after the terminal setup so that an error file, when given, wins over the terminal.
    if (errorFile != nullptr) {
      const int error = open(errorFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (error >= 0) dup2(error, STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    // Unlike exit, _exit does not flush stdio buffers copied from the parent, which would print
    // their content twice.
    _exit(127);
  }
  // While the parent held a write end of its own, reading would never reach the end of the output.
  close(pipeEnds[1]);
  output_ = pipeEnds[0];
  id_ = child;
}

ChildProcess::~ChildProcess() {
  if (id_ > 0 && !status_) {
    kill(id_, SIGKILL);
    Wait(-1);
  }
  if (output_ >= 0) close(output_);
  if (terminal_ >= 0) close(terminal_);
}

bool ChildProcess::ReadAll(std::string* output, int limitMs) {
  const int64_t deadline = NowMs() + limitMs;
  std::string line;
  output->clear();
  // With the limit used up the time left is 0: ReadLine still hands out whole lines waiting in
  // pending_, but reads nothing more.
  while (ReadLine(&line, static_cast<int>(std::max<int64_t>(deadline - NowMs(), 0)))) {
    *output += line + "\n";
  }
  // What is left has no line end: the output ended, or the limit passed.
  *output += pending_;
  pending_.clear();
  return output_ < 0;
}

bool ChildProcess::TypeAtTerminal(const std::string& text) {
  if (terminal_ < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = write(terminal_, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<size_t>(count);
  }
  return true;
}

// False means that nothing more can be read; a timeout or an interruption gives true, so callers
// have to watch their own deadline.
bool ChildProcess::ReadTerminal(int limitMs) {
  if (terminal_ < 0) return false;
  pollfd entry{terminal_, POLLIN, 0};
  const int ready = poll(&entry, 1, limitMs);
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  char buffer[4096];
  const ssize_t count = read(terminal_, buffer, sizeof buffer);
  if (count < 0 && errno == EINTR) return true;
  // EIO: every descriptor of the child's end is closed.
  if (count <= 0) return false;
  shown_.append(buffer, static_cast<size_t>(count));
  return true;
}

// Each match moves seen_ past itself, so a repeated prompt must appear again: with "name: " shown
// twice, two waits leave seen_ at 6 and then 12.
bool ChildProcess::WaitForTerminal(const std::string& text, int limitMs) {
  const int64_t deadline = NowMs() + limitMs;
  for (;;) {
    const size_t found = shown_.find(text, seen_);
    if (found != std::string::npos) {
      seen_ = found + text.size();
      return true;
    }
    const int64_t left = deadline - NowMs();
    if (left <= 0 || !ReadTerminal(static_cast<int>(left))) return false;
  }
}

void ChildProcess::DrainTerminal(int limitMs) {
  const int64_t deadline = NowMs() + limitMs;
  for (int64_t left = limitMs; left > 0; left = deadline - NowMs()) {
    if (!ReadTerminal(static_cast<int>(left))) return;
  }
}

// Echo is a setting of the terminal, not of a descriptor, so opening it afresh shows what the
// child has set. No value means that it could not be read.
std::optional<bool> ChildProcess::TerminalEchoes() const {
  if (terminalName_.empty()) return std::nullopt;
  const int end = open(terminalName_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (end < 0) return std::nullopt;
  termios settings{};
  const bool read = tcgetattr(end, &settings) == 0;
  close(end);
  if (!read) return std::nullopt;
  return (settings.c_lflag & ECHO) != 0;
}

bool ChildProcess::ReadLine(std::string* line, int limitMs) {
  const int64_t deadline = NowMs() + limitMs;
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    if (output_ < 0) return false;
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd entry{output_, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t count = read(output_, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      close(output_);
      output_ = -1;
      // Goes round once more, where the closed output_ ends the call; an unfinished last line
      // stays in pending_ for ReadAll.
      continue;
    }
    pending_.append(buffer, static_cast<size_t>(count));
  }
}

bool ChildProcess::Signal(int signalNumber) {
  // Once the child has been waited for, its id may belong to another process.
  if (id_ <= 0 || status_) return false;
  return kill(id_, signalNumber) == 0;
}

// A negative limit blocks until the child ends, 0 looks just once, and a status once obtained is
// returned again without a system call.
std::optional<int> ChildProcess::Wait(int limitMs) {
  if (id_ <= 0 || status_) return status_;
  const int64_t deadline = NowMs() + limitMs;
  for (;;) {
    int raw = 0;
    const pid_t done = waitpid(id_, &raw, limitMs < 0 ? 0 : WNOHANG);
    if (done == id_) {
      // A death by signal is told apart as 128 plus its number, so SIGKILL (9) gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (limitMs >= 0 && NowMs() >= deadline) return std::nullopt;
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace pcs::testing

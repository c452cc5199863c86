#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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
                           const std::string& errorPath) {
  // Everything the child needs is made before the fork: after it, in a process
  // with other threads, the child may only make plain system calls.
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const char* errorFile = errorPath.empty() ? nullptr : errorPath.c_str();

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
    if (getppid() != parent) _exit(127);
    dup2(pipeEnds[1], STDOUT_FILENO);
    if (errorFile != nullptr) {
      const int error = open(errorFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (error >= 0) dup2(error, STDERR_FILENO);
    }
    const int input = open("/dev/null", O_RDONLY);
    if (input >= 0) dup2(input, STDIN_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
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
      continue;
    }
    pending_.append(buffer, static_cast<size_t>(count));
  }
}

bool ChildProcess::Signal(int signalNumber) {
  if (id_ <= 0 || status_) return false;
  return kill(id_, signalNumber) == 0;
}

std::optional<int> ChildProcess::Wait(int limitMs) {
  if (id_ <= 0 || status_) return status_;
  const int64_t deadline = NowMs() + limitMs;
  for (;;) {
    int raw = 0;
    const pid_t done = waitpid(id_, &raw, limitMs < 0 ? 0 : WNOHANG);
    if (done == id_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (limitMs >= 0 && NowMs() >= deadline) return std::nullopt;
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace pcs::testing

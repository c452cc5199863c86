/*
 * Forks a child that moves into new mount and network namespaces, opens a mute UDP socket on
 * loopback port 53, binds a scratch resolv.conf over the system's and then runs the body. The
 * parent writes that file before the fork, polls for the child's end and decodes its exit code.
 * Setup failures and the body's result share that one exit byte.
 */
#include "tests/support/silent_resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/file_contents.h"
#include "tests/support/resource_census.h"

namespace pcs::testing {
namespace {

bool LoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  close(fd);
  return up;
}

// Bound and never read: every query waits there for good.
int SilentNameServer() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int RunChild(const std::function<int()>& body, const std::string& resolvConf) {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return -2;
  // Nothing mounted here may show outside.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -2;
  if (!LoopbackUp()) return -3;
  // The descriptor is not kept but stays open until the child exits; were it closed, queries would
  // be refused at once instead of waiting.
  if (SilentNameServer() < 0) return -3;
  if (mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return -4;
  return body();
}

}  // namespace

int RunWithSilentResolver(const std::function<int()>& body, int timeoutMs) {
  ScratchFolder folder;
  const std::string resolvConf = folder.Path() + "resolv.conf";
  if (folder.Path().empty() ||
      !WriteWholeFile(resolvConf, "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n")) {
    return -4;
  }
  const pid_t child = fork();
  if (child < 0) return -2;
  if (child == 0) {
    const int result = RunChild(body, resolvConf);
    // An exit code is one byte: -3 leaves as 253, and the parent, seeing more than 128, makes it
    // 253 - 256 = -3. Results of 0 to 128 come back unchanged, but 200 would come back as -56.
    // _exit skips destructors, so the scratch folder is left to the parent.
    _exit(result < 0 ? 256 + result : result);
  }
  int status = 0;
  for (int waited = 0;; waited += 10) {
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) break;
    if (ended < 0 || waited >= timeoutMs) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -5;
    }
    const timespec tick{0, 10 * 1000 * 1000};
    nanosleep(&tick, nullptr);
  }
  if (!WIFEXITED(status)) return -5;
  const int code = WEXITSTATUS(status);
  return code > 128 ? code - 256 : code;
}

std::string SilentResolverProblem(int result) {
  switch (result) {
    case -2:
      return "no mount and network namespaces of its own";
    case -3:
      return "no loopback or no socket on 127.0.0.1:53";
    case -4:
      return "resolv.conf could not be replaced";
    case -5:
      return "the child did not end in time";
    default:
      return "";
  }
}

}  // namespace pcs::testing

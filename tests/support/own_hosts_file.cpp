#include "tests/support/own_hosts_file.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tests/support/file_contents.h"
#include "tests/support/resource_census.h"

namespace pcs::testing {
namespace {

int RunChild(const std::function<int()>& body, const std::string& hosts) {
  if (unshare(CLONE_NEWNS) != 0) return -2;
  // Nothing mounted here may show outside.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -2;
  if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return -4;
  return body();
}

}  // namespace

int RunWithHostsFile(const std::string& hosts, const std::function<int()>& body, int timeoutMs) {
  ScratchFolder folder;
  const std::string path = folder.Path() + "hosts";
  if (folder.Path().empty() || !WriteWholeFile(path, hosts)) return -4;
  const pid_t child = fork();
  if (child < 0) return -2;
  if (child == 0) {
    const int result = RunChild(body, path);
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

}  // namespace pcs::testing

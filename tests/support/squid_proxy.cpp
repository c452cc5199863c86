/*
 * Runs a real squid as a child process for as long as the fixture lives. The constructor writes
 * the password files, then tries free ports one after another; each try writes a configuration,
 * starts squid and reads its cache log until it reports that it listens. Only then is port_ set,
 * and a port other than 0 is what counts as running. The service name, made of the process id and
 * a counter, ties squid's shared-memory files to this fixture, so that Stop() can remove them
 * after squid has ended.
 */
#include "tests/support/squid_proxy.h"

#include <crypt.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "pcs/platform/socket.h"

namespace pcs::testing {
namespace {

constexpr char kSquid[] = "/usr/sbin/squid";
constexpr char kBasicHelper[] = "/usr/lib/squid/basic_ncsa_auth";
constexpr char kDigestHelper[] = "/usr/lib/squid/digest_file_auth";
constexpr char kSharedMemoryFolder[] = "/dev/shm/";
constexpr int kStartLimitMs = 30000;
constexpr int kStopLimitMs = 20000;
constexpr int kPortAttempts = 5;
constexpr int kPollMs = 20;

// Keeps the service names of several fixtures in one test process apart.
std::atomic<int> fixturesMade{0};

// A port that was free on 127.0.0.1 a moment ago. Squid cannot be told to
// pick one itself, so a port taken meanwhile is met by trying another.
uint16_t FreePort() {
  platform::SocketHandle probe = platform::SocketEndpointNew();
  uint16_t port = 0;
  if (platform::SocketOpen(probe) &&
      platform::SocketListen(probe, platform::kLoopbackAddress, 0, 1)) {
    port = platform::SocketLocalPort(probe);
  }
  // The probe has to let go of the port before squid can bind it.
  platform::SocketEndpointFree(probe);
  return port;
}

std::string FileText(const std::string& path) {
  // A file that does not exist yet reads as empty text, so callers can poll a log before squid has
  // created it.
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::trunc);
  file << text;
  // Closing first flushes the text, so a failed write shows in the check below. The mode is set
  // outright because squid may read the file as another user, whatever the umask is.
  file.close();
  return !file.fail() && chmod(path.c_str(), 0644) == 0;
}

// The last lines of a log, for an error message.
std::string Tail(const std::string& text, size_t lines = 15) {
  size_t at = text.size();
  // Walks back over one line break more than lines, since the break that ends the text counts too.
  // For "a\nb\nc\n" and 1 line it stops at offset 3 and returns "\nc\n".
  for (size_t seen = 0; at > 0 && seen <= lines; --at) {
    if (text[at - 1] == '\n') ++seen;
  }
  return text.substr(at);
}

// A line of an htpasswd file, with the password in SHA-256 crypt form, which
// the Basic helper checks through the system's crypt.
std::string PasswordLine(const std::string& user, const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // The prefix selects SHA-256 crypt; the null pointer lets the library draw the random bytes for
  // the salt itself.
  if (crypt_gensalt_rn("$5$", 0, nullptr, 0, salt, sizeof salt) == nullptr) return {};
  // On the heap because crypt_data is large, and zeroed by make_unique as crypt_r expects before
  // its first use.
  auto scratch = std::make_unique<crypt_data>();
  const char* hashed = crypt_r(password.c_str(), salt, scratch.get());
  // The library can report a failure as a string that begins with an asterisk instead of a null
  // pointer. The empty result makes the constructor give up.
  if (hashed == nullptr || hashed[0] == '*') return {};
  return user + ":" + hashed + "\n";
}

void RemoveFilesStartingWith(const std::string& prefix) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(kSharedMemoryFolder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().string().rfind(prefix, 0) == 0) std::filesystem::remove(it->path(), error);
  }
}

// Segments of fixtures whose test process has gone: their names are
// "pcs<process id>x<count>-...".
void RemoveSegmentsOfGoneProcesses() {
  std::error_code error;
  std::vector<std::filesystem::path> stale;
  for (std::filesystem::directory_iterator it(kSharedMemoryFolder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("pcs", 0) != 0) continue;
    char* rest = nullptr;
    // For "pcs4711x2-" this gives 4711 and leaves rest at the x. Names of any other form are
    // passed over, as they may belong to somebody else.
    const long owner = std::strtol(name.c_str() + 3, &rest, 10);
    if (owner <= 0 || rest == nullptr || *rest != 'x') continue;
    // Signal 0 only asks whether the process exists. Any error but ESRCH, such as a lack of
    // permission, means that it may still live, so its files stay.
    if (kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH) stale.push_back(it->path());
  }
  for (const auto& path : stale) std::filesystem::remove(path, error);
}

// Squid offers its schemes in the order of their auth_param lines.
std::string AuthParameters(const std::string& folder, const SquidAuth& auth) {
  std::string text;
  // With both schemes on, Digest is offered first.
  if (auth.digest) {
    text += "auth_param digest program " + std::string(kDigestHelper) + " " + folder +
            "digest_passwd\n"
            "auth_param digest children 2 startup=1 idle=1\n"
            "auth_param digest realm pcs-test\n";
    if (auth.digestNonceCount > 0) {
      text += "auth_param digest nonce_max_count " + std::to_string(auth.digestNonceCount) + "\n";
    }
  }
  if (auth.basic) {
    text += "auth_param basic program " + std::string(kBasicHelper) + " " + folder +
            "passwd\n"
            "auth_param basic children 2 startup=1 idle=1\n"
            "auth_param basic realm pcs-test\n"
            "auth_param basic casesensitive on\n";
  }
  return text;
}

std::string Configuration(const std::string& folder, uint16_t port, bool asRoot,
                          const SquidAuth& auth) {
  std::string text = "http_port 127.0.0.1:" + std::to_string(port) + "\n";
  if (asRoot) {
    // Squid will not work as root; it takes this user once it has its port.
    text += "cache_effective_user nobody\n";
    if (getgrnam("nogroup") != nullptr) text += "cache_effective_group nogroup\n";
  }
  // Squid takes the first http_access rule that matches, so the order matters: CONNECT and targets
  // outside loopback are refused before credentials come into play, and only then are
  // authenticated clients let through. The auth_param lines stand before the ACL that relies on
  // them. The shutdown lifetime of 0 keeps squid from waiting for open clients when Stop() signals
  // it.
  text +=
      "visible_hostname pcs-test-proxy\n"
      "workers 1\n"
      "pid_filename " +
      folder +
      "squid.pid\n"
      "cache_log " +
      folder +
      "cache.log\n"
      "access_log stdio:" +
      folder +
      "access.log\n"
      "cache_store_log none\n"
      "netdb_filename none\n"
      "coredump_dir " +
      folder +
      "\n"
      "cache deny all\n"
      "cache_mem 8 MB\n"
      "memory_pools off\n"
      "pinger_enable off\n"
      // Names are never looked up outside this machine.
      "dns_nameservers 127.0.0.1\n"
      "shutdown_lifetime 0 seconds\n"
      "client_persistent_connections off\n"
      "server_persistent_connections off\n" +
      AuthParameters(folder, auth) +
      "acl to_loopback dst 127.0.0.0/8 ::1\n"
      "acl authenticated proxy_auth REQUIRED\n"
      "http_access deny CONNECT\n"
      "http_access deny !to_loopback\n"
      "http_access allow authenticated\n"
      "http_access deny all\n";
  return text;
}

}  // namespace

bool SquidProxy::Installed() {
  return access(kSquid, X_OK) == 0 && access(kBasicHelper, X_OK) == 0 &&
         access(kDigestHelper, X_OK) == 0;
}

const char* SquidProxy::InstallHint() {
  return "squid is not installed; install it with: apt-get install squid";
}

SquidProxy::SquidProxy(const std::string& user, const std::string& password, SquidAuth auth)
    : auth_(auth) {
  if (!Installed()) {
    error_ = InstallHint();
    return;
  }
  if (folder_.Path().empty()) {
    error_ = "no scratch folder";
    return;
  }
  RemoveSegmentsOfGoneProcesses();
  // For process 4711 the first fixture is "pcs4711x1", the form that RemoveSegmentsOfGoneProcesses
  // takes apart.
  service_ = "pcs" + std::to_string(getpid()) + "x" + std::to_string(++fixturesMade);
  const std::string passwordLine = PasswordLine(user, password);
  // The Digest helper reads the password itself, in plain text.
  if (passwordLine.empty() || !WriteFile(folder_.Path() + "passwd", passwordLine) ||
      !WriteFile(folder_.Path() + "digest_passwd", user + ":" + password + "\n")) {
    error_ = "cannot write the password file";
    return;
  }
  for (int attempt = 0; attempt < kPortAttempts && port_ == 0; ++attempt) {
    const uint16_t port = FreePort();
    if (port == 0) {
      error_ = "no free port on 127.0.0.1";
      return;
    }
    // Only a port taken meanwhile is worth another try.
    if (!Launch(port) && error_.find("Address already in use") == std::string::npos) return;
  }
}

SquidProxy::~SquidProxy() { Stop(); }

bool SquidProxy::Launch(uint16_t port) {
  const std::string& folder = folder_.Path();
  const bool asRoot = geteuid() == 0;
  if (!WriteFile(folder + "squid.conf", Configuration(folder, port, asRoot, auth_))) {
    error_ = "cannot write squid.conf";
    return false;
  }
  if (asRoot) {
    const passwd* nobody = getpwnam("nobody");
    // Squid writes its logs and pid file here after it has changed to nobody, so that user must
    // own the folder.
    if (nobody == nullptr || chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      error_ = "cannot give the scratch folder to the user nobody";
      return false;
    }
  }
  std::error_code ignored;
  // A log left by an earlier attempt could pass for this one's, with its old bind error or its
  // report of listening.
  std::filesystem::remove(folder + "cache.log", ignored);
  // -N: one process in the foreground, our child, that a signal stops.
  squid_ = std::make_unique<ChildProcess>(
      kSquid, std::vector<std::string>{"-N", "-f", folder + "squid.conf", "-n", service_},
      folder + "squid.err");
  // The space at the end keeps port 3128 from matching 31280.
  const std::string listening = "local=127.0.0.1:" + std::to_string(port) + " ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMs);
  while (squid_->Started()) {
    const std::string log = FileText(folder + "cache.log");
    if (log.find("Accepting HTTP Socket connections") != std::string::npos &&
        log.find(listening) != std::string::npos) {
      port_ = port;
      return true;
    }
    // Gives up as soon as squid has exited and does not sit out the time limit.
    if (squid_->Wait(0) || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  error_ = "squid did not start:\n" + Tail(FileText(folder + "squid.err")) +
           Tail(FileText(folder + "cache.log"));
  // Ends a squid that still runs and clears its segments, so the next attempt starts afresh.
  Stop();
  return false;
}

void SquidProxy::Stop() {
  if (squid_ != nullptr) {
    if (squid_->Signal(SIGTERM) && !squid_->Wait(kStopLimitMs)) {
      squid_->Signal(SIGKILL);
      // SIGKILL cannot be ignored, so this waits without a limit; the files are removed only once
      // squid can no longer use them.
      squid_->Wait(-1);
    }
    squid_.reset();
  }
  // The name is empty when the constructor gave up before choosing one; no squid was started then.
  if (!service_.empty()) RemoveFilesStartingWith(SharedMemoryPrefix());
  port_ = 0;
}

void SquidProxy::Crash() {
  // The segments stay behind, as after a real crash, until Stop() removes them.
  if (squid_ != nullptr && squid_->Signal(SIGKILL)) squid_->Wait(-1);
}

std::string SquidProxy::AccessLog(size_t lines, int limitMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    std::string log = FileText(folder_.Path() + "access.log");
    // Counts line ends, so a line that squid has only half written does not count yet. When the
    // time is up, the log is returned as it stands.
    const auto count = static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    if (count >= lines || std::chrono::steady_clock::now() > deadline) return log;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

int SquidProxy::ProcessId() const { return squid_ != nullptr ? squid_->Id() : -1; }

std::string SquidProxy::SharedMemoryPrefix() const {
  // The dash keeps "pcs4711x2" from also matching the files of "pcs4711x21".
  return std::string(kSharedMemoryFolder) + service_ + "-";
}

}  // namespace pcs::testing

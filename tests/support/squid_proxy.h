// tests/support/squid_proxy.h
//
// A squid proxy of the test's own on 127.0.0.1, for tests that go through a
// real HTTP proxy. It asks every client for Basic credentials, or Digest ones,
// or both, takes only the user and password the test chose, forwards only to loopback addresses,
// caches nothing, and closes each client connection after one reply. Its
// configuration, password file and logs live in a scratch folder of its own.
//
// It stops when the object goes: squid is asked to shut down and waited for,
// killed if it will not go, and the shared-memory segments it keeps are
// removed whether it removed them or not (a squid that is killed leaves them
// behind). Run as root, squid works as the user nobody, which is given the
// scratch folder. A test process that dies without running destructors leaves
// squid running; the next fixture removes the segments of such a squid once
// it is gone.
//
// Needs squid from Debian's packages; a test that uses this fixture skips
// itself with InstallHint() when Installed() is false.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/resource_census.h"

namespace pcs::testing {

// The schemes squid asks for, in the order of its challenges.
struct SquidAuth {
  bool basic = true;
  bool digest = false;
  // Squid's nonce_max_count, 0 for its own: squid calls a Digest nonce stale
  // once it has been used this many times and once more.
  int digestNonceCount = 0;
};

class SquidProxy {
 public:
  // Starts squid and returns once it listens, or once it is clear that it
  // will not (Running() false, Error() says why). The user name must hold no
  // colon; either text may be empty.
  SquidProxy(const std::string& user, const std::string& password, SquidAuth auth = {});
  ~SquidProxy();
  SquidProxy(const SquidProxy&) = delete;
  SquidProxy& operator=(const SquidProxy&) = delete;

  // True when squid and its Basic and Digest helpers are installed.
  static bool Installed();
  // What to tell the user when they are not.
  static const char* InstallHint();

  bool Running() const { return port_ != 0; }
  // The port it listens on at 127.0.0.1; 0 unless it runs.
  uint16_t Port() const { return port_; }
  // Why it does not run, with the end of squid's own log.
  const std::string& Error() const { return error_; }
  // Squid's access log so far: a line per request it answered. Squid writes
  // it a moment after its answer; this waits (at most limitMs) until it has
  // at least `lines` lines.
  std::string AccessLog(size_t lines = 0, int limitMs = 5000) const;
  // Squid's process id while it runs, or -1.
  int ProcessId() const;
  // Where its shared-memory segments are: every one is a file whose path
  // starts with this.
  std::string SharedMemoryPrefix() const;

  // Kills squid at once, as a crash would; the object still cleans up after
  // it when it goes. For the fixture's own tests.
  void Crash();

 private:
  bool Launch(uint16_t port);
  void Stop();

  SquidAuth auth_;
  ScratchFolder folder_;
  std::string service_;
  std::unique_ptr<ChildProcess> squid_;
  uint16_t port_ = 0;
  std::string error_;
};

}  // namespace pcs::testing

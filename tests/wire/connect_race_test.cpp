#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "pcs/threads/semaphore.h"
#include "pcs/wire/socket_connection.h"
#include "tests/support/own_hosts_file.h"
#include "tests/support/resource_census.h"
#include "tests/support/scripted_server.h"

// Races of the two families: names of the test's own in a hosts file,
// listeners on 127.0.0.1 and ::1 that answer, refuse (nothing listens) or never
// accept (a full backlog drops the handshake, as a path that loses every packet
// does).
namespace pcs {
namespace {

using Clock = std::chrono::steady_clock;
using testing::ListenAt;
using testing::ReplyScript;
using testing::ScriptedServer;

constexpr uint32_t kLimitMs = 30000;
constexpr uint32_t kStepMs = 250;
// An end well before the limit: the attempt did not wait for the limit, whatever
// the machine's load. How fast a connect is belongs to the benchmarks.
constexpr int64_t kLongBeforeTheLimitMs = 10000;

ListenAt IPv6At(uint16_t port = 0) { return {platform::IPv6LoopbackAddress(), port}; }

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A listener that never accepts, with room in its backlog: the system
// completes every connect to it all the same. It runs no thread, so a test
// that holds one can still fork its children, which a process with threads
// cannot safely do (a lock another thread holds stays taken in the child, and
// the thread sanitizer refuses to start threads there).
class Listener {
 public:
  explicit Listener(ListenAt at = {}) : socket_(platform::SocketEndpointNew()) {
    if (platform::SocketOpen(socket_, 0, at.address.family) &&
        platform::SocketListenAddress(socket_, at.address, at.port, 16)) {
      port_ = platform::SocketLocalPort(socket_);
    }
  }
  ~Listener() { platform::SocketEndpointFree(socket_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t Port() const { return port_; }

 private:
  platform::SocketHandle socket_;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 and ::1 that nothing listens on.
uint16_t RefusingPort() {
  ScriptedServer gone(ScriptedServer::NeverAccepting{});
  return gone.Port();
}

// What a connect to a name did, seen from the child that has the name.
struct Outcome {
  int connected;
  int64_t ms;
  int32_t family;  // of the peer: 4 or 6, 0 when not connected
};

// The body's result: 0 when `check` holds for the connect to name:port.
int ConnectAndCheck(const std::string& name, uint16_t port,
                    const std::function<bool(const Outcome&)>& check) {
  const int descriptors = testing::OpenDescriptorCount();
  Outcome outcome{};
  {
    SocketConnection connection;
    const auto start = Clock::now();
    outcome.connected =
        ConnectWithTimeout(connection, name.c_str(), port, kLimitMs, kStepMs, nullptr);
    outcome.ms = MsSince(start);
    if (outcome.connected) outcome.family = connection.PeerAddress() != 0 ? 4 : 6;
  }
  if (testing::OpenDescriptorCount() != descriptors) return 2;
  return check(outcome) ? 0 : 1;
}

TEST(ConnectRace, NamesOfBothFamilies) {
  constexpr char kHosts[] =
      "::1 dual.test six.test refused.test\n"
      "127.0.0.1 dual.test four.test refused.test\n";
  // IPv6 never completes, IPv4 answers: the IPv4 attempt starts 250 ms in and wins.
  Listener answering;
  ASSERT_NE(answering.Port(), 0);
  ScriptedServer silentSix(ScriptedServer::NeverAccepting{}, IPv6At(answering.Port()));
  ASSERT_NE(silentSix.Port(), 0) << "::1 and 127.0.0.1 cannot share a port here";
  Listener sixOnly(IPv6At());
  ASSERT_NE(sixOnly.Port(), 0);
  const uint16_t refused = RefusingPort();

  const struct {
    const char* name;
    uint16_t port;
    std::function<bool(const Outcome&)> check;
  } cases[] = {
      {"dual.test", answering.Port(),
       [](const Outcome& o) {
         return o.connected && o.family == 4 && o.ms >= 200 && o.ms < kLongBeforeTheLimitMs;
       }},
      {"six.test", sixOnly.Port(), [](const Outcome& o) { return o.connected && o.family == 6; }},
      {"four.test", answering.Port(),
       [](const Outcome& o) {
         return o.connected && o.family == 4 && o.ms < kLongBeforeTheLimitMs;
       }},
      // Every address refused: the end comes at once, not after the limit.
      {"refused.test", refused,
       [](const Outcome& o) { return !o.connected && o.ms < kLongBeforeTheLimitMs; }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        testing::RunWithHostsFile(kHosts, [&] { return ConnectAndCheck(c.name, c.port, c.check); }),
        0)
        << c.name;
  }
}

TEST(ConnectRace, StopAndCloseEndARaceOfTwoAttemptsAtOnce) {
  ScriptedServer silentFour(ScriptedServer::NeverAccepting{});
  ASSERT_NE(silentFour.Port(), 0);
  ScriptedServer silentSix(ScriptedServer::NeverAccepting{}, IPv6At(silentFour.Port()));
  ASSERT_NE(silentSix.Port(), 0);
  const uint16_t port = silentFour.Port();
  for (const bool byStop : {true, false}) {
    const int result = testing::RunWithHostsFile("::1 both.test\n127.0.0.1 both.test\n", [&] {
      const int descriptors = testing::OpenDescriptorCount();
      int64_t ms = 0;
      int connected = 0;
      int open = 0;
      {
        SocketConnection connection;
        Semaphore stop(0, 1);
        // Both attempts are under way by then.
        std::thread canceller([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(400));
          if (byStop) {
            stop.Release();
          } else {
            connection.Close();
          }
        });
        const auto start = Clock::now();
        connected = ConnectWithTimeout(connection, "both.test", port, kLimitMs, kStepMs, &stop);
        ms = MsSince(start);
        canceller.join();
        open = connection.IsOpen();
      }
      if (connected != 0 || open != 0) return 1;
      if (ms < 350 || ms > kLongBeforeTheLimitMs) return 2;
      return testing::OpenDescriptorCount() == descriptors ? 0 : 3;
    });
    EXPECT_EQ(result, 0) << (byStop ? "stop" : "close");
  }
}

}  // namespace
}  // namespace pcs

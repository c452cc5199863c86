/*
 * Drives SocketConnection over loopback against peers that answer, never accept, stay silent or
 * read late. The connect tests read IsOpen and Connected after ConnectWithTimeout, because its 0
 * alone does not tell a failed connect, which leaves the connection open, from a cancelled one,
 * which leaves it closed. The cancel tests block one thread in a call, interrupt it from another
 * and bound the time far below the call's own limit, so a call that merely ran out its time fails.
 * The transfer tests start from a connected pair, and those that compare what the scripted server
 * recorded close the connection and wait for the session first.
 */
#include "pcs/wire/socket_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pcs/platform/name_lookup.h"
#include "pcs/platform/socket.h"
#include "pcs/platform/thread.h"
#include "pcs/wire/exchange.h"
#include "tests/support/request_trace.h"
#include "tests/support/resource_census.h"
#include "tests/support/scripted_server.h"
#if !defined(_WIN32)
#include "tests/support/silent_resolver.h"
#endif

namespace pcs {
namespace {

using namespace std::chrono_literals;
using testing::ReplyScript;
using testing::ScriptedServer;

// Milliseconds since `start`.
long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Listening on port 0 lets the system pick a free port. The number has to be read while the
// endpoint still exists; once it is freed nobody listens there, so a connect to it is refused.
uint16_t ClosedPort() {
  platform::SocketHandle probe = platform::SocketEndpointNew();
  platform::SocketOpen(probe);
  platform::SocketListen(probe, platform::kLoopbackAddress, 0, 1);
  uint16_t port = platform::SocketLocalPort(probe);
  platform::SocketEndpointFree(probe);
  return port;
}

// The production limits: a connect that waited for them would show.
constexpr uint32_t kTotalMs = 30000;
// A full wait is at most 30000 / 250 = 120 steps. The time bounds in the tests, 3 to 10 seconds,
// lie far above one step and far below the whole limit.
constexpr uint32_t kStepMs = 250;

TEST(ConnectWithTimeout, ReachesAServerByAddressAndByName) {
  ScriptedServer server({.reply = "x"});
  ASSERT_NE(server.Port(), 0);
  // The name takes the path through a lookup while the address needs none; both must end at the
  // same peer, so the checks below are shared.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    SocketConnection connection;
    ASSERT_EQ(ConnectWithTimeout(connection, host, server.Port(), kTotalMs, kStepMs, nullptr), 1);
    EXPECT_EQ(connection.IsOpen(), 1);
    EXPECT_EQ(connection.Connected(), 1);
    EXPECT_EQ(connection.PeerAddress(), 0x7F000001u);
    EXPECT_EQ(connection.PeerPort(), server.Port());
    // A receive without a limit waits for the reply.
    ASSERT_EQ(connection.SendAll("GET\r\n\r\n", 7), 1);
    char byte = 0;
    EXPECT_EQ(connection.Receive(&byte, 1), 1);
    EXPECT_EQ(byte, 'x');
  }
}

TEST(ConnectWithTimeout, AnIPv6AddressInBracketsIsReachedAndWrittenSoInTheRequestLine) {
  ScriptedServer server({.reply = testing::Head200(2) + "ok"},
                        testing::ListenAt{platform::IPv6LoopbackAddress()});
  ASSERT_NE(server.Port(), 0);
  SocketConnection connection;
  ASSERT_EQ(ConnectWithTimeout(connection, "[::1]", server.Port(), kTotalMs, kStepMs, nullptr), 1);
  auto request = testing::NewRequest("[::1]", server.Port(), "Echo", "hi", nullptr);
  ExchangeStatus status = STATUS_FAILED;
  EXPECT_EQ(Exchange(connection, 0, ByteString(), ByteString(), *request, &status), 1);
  EXPECT_EQ(status, STATUS_OK);
  ASSERT_TRUE(server.WaitForSessions(1));
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the request begins with this line. The brackets have to stay in the URL, since they divide the
  // colons of the address from the one before the port.
  EXPECT_EQ(server.Requests()[0].rfind(
                "POST http://[::1]:" + std::to_string(server.Port()) + "/ HTTP/1.0\r\n", 0),
            0u);

  // An opening bracket without its closing one is no address, so the connect fails although the
  // server is there.
  SocketConnection broken;
  EXPECT_EQ(ConnectWithTimeout(broken, "[::1", server.Port(), kTotalMs, kStepMs, nullptr), 0);
}

TEST(ConnectWithTimeout, FailsAtOnceWhenTheConnectCannotStartOrIsRefused) {
  const struct {
    const char* host;
    // Wider than a port so that 70000 gets through to the call. Cut to 16 bits it would become
    // 70000 - 65536 = 4464, a valid port, so the range has to be checked before any narrowing.
    int32_t port;
  } cases[] = {
      {"127.0.0.1", ClosedPort()},  // refused
      {"", 80},                     // no address for the name
      {"127.0.0.1", 70000},         // no such port
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    SocketConnection connection;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ConnectWithTimeout(connection, c.host, c.port, kTotalMs, kStepMs, nullptr), 0);
    // A third of kTotalMs: generous for a slow machine, yet out of reach for a connect that sat
    // out its limit.
    EXPECT_LT(MsSince(start), 10000) << "waited for the limit";
    EXPECT_EQ(connection.IsOpen(), 1);  // the caller reports a failed connect
    EXPECT_EQ(connection.Connected(), 0);
  }
}

TEST(ConnectWithTimeout, GivesUpOnAServerThatNeverAcceptsAtTheLimit) {
  ScriptedServer server(ScriptedServer::NeverAccepting{});
  ASSERT_NE(server.Port(), 0);
  // A limit of 0 must fail too, and there the lower bound on the time holds trivially. With 300 it
  // shows that the wait goes on over about six steps of 50 ms instead of giving up after the
  // first.
  for (uint32_t totalMs : {0u, 300u}) {
    SCOPED_TRACE(totalMs);
    SocketConnection connection;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ConnectWithTimeout(connection, "127.0.0.1", server.Port(), totalMs, 50, nullptr), 0);
    EXPECT_GE(MsSince(start), totalMs);
    EXPECT_EQ(connection.IsOpen(), 1);
    EXPECT_EQ(connection.Connected(), 0);
  }
}

TEST(ConnectWithTimeout, AStopSignalClosesTheConnectionAndFails) {
  ScriptedServer server(ScriptedServer::NeverAccepting{});
  ASSERT_NE(server.Port(), 0);
  for (bool releasedBefore : {true, false}) {
    SCOPED_TRACE(releasedBefore ? "released before the call" : "released during the wait");
    SocketConnection connection;
    Semaphore stop;
    if (releasedBefore) {
      ASSERT_EQ(stop.Release(), 1);
    }
    // Started in both rounds so that the join below needs no condition. In the first round it must
    // not release again: a second count would be left over and the check that the signal was taken
    // would fail.
    std::thread canceller([&] {
      if (releasedBefore) return;
      std::this_thread::sleep_for(100ms);
      stop.Release();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ConnectWithTimeout(connection, "127.0.0.1", server.Port(), kTotalMs, kStepMs, &stop),
              0);
    // Joined before anything is checked or closed, because the thread refers to stop, which must
    // outlive it.
    canceller.join();
    EXPECT_LT(MsSince(start), 10000) << "the stop signal was not seen";
    EXPECT_EQ(connection.IsOpen(), 0);  // the caller reports a cancel
    // Wait(0) does not block. Each round released exactly once, so finding nothing here means that
    // the connect consumed that release.
    EXPECT_EQ(stop.Wait(0), 0);         // the signal was taken
    stop.Close();
  }
}

TEST(ConnectWithTimeout, ACloseFromAnotherThreadEndsTheWaitAtOnce) {
  ScriptedServer server(ScriptedServer::NeverAccepting{});
  ASSERT_NE(server.Port(), 0);
  SocketConnection connection;
  // The pause gives the connect time to reach its wait, so the close interrupts a connect under
  // way and not one that has yet to begin.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    connection.Close();
  });
  const auto start = std::chrono::steady_clock::now();
  // A single step as long as the whole limit: only the close can end it early.
  EXPECT_EQ(ConnectWithTimeout(connection, "127.0.0.1", server.Port(), kTotalMs, kTotalMs, nullptr),
            0);
  canceller.join();
  EXPECT_LT(MsSince(start), 10000);
  EXPECT_EQ(connection.IsOpen(), 0);
}

// A Close that lands before the connect has even made its socket is not lost:
// the connection never connects. Replacing the socket for another attempt, as
// a retry does, is no close.
TEST(ConnectWithTimeout, AConnectionClosedBeforeItConnectsFailsItsConnect) {
  ScriptedServer server({.reply = ""});
  ASSERT_NE(server.Port(), 0);
  SocketConnection used;
  // The second connect replaces the socket of the first and must still succeed, which shows that
  // dropping the old socket does not mark the connection as closed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_EQ(ConnectWithTimeout(used, "127.0.0.1", server.Port(), kTotalMs, kStepMs, nullptr), 1);
  }
  SocketConnection fresh;
  for (SocketConnection* connection : {&used, &fresh}) {
    SCOPED_TRACE(connection == &used ? "after two connects" : "never opened");
    // Close reports 1 even for the connection that never had a socket, and has to leave its mark
    // there as well.
    EXPECT_EQ(connection->Close(), 1);
    EXPECT_EQ(
        ConnectWithTimeout(*connection, "127.0.0.1", server.Port(), kTotalMs, kStepMs, nullptr), 0);
    EXPECT_EQ(connection->IsOpen(), 0);  // the caller reports a cancel
    // The mark outlasts the failed attempt: a plain Connect is refused too, so a retry cannot
    // revive a cancelled connection.
    EXPECT_EQ(connection->Connect("127.0.0.1", server.Port()), 0);
    EXPECT_EQ(connection->Connected(), 0);
  }
}

#if !defined(_WIN32)  // the silent resolver needs Linux namespaces
// Carries the arguments of RunConnect through the thread's single untyped pointer. The thread
// reads it in place, so it has to stay alive until that thread has ended.
struct EndedConnect {
  SocketConnection* connection;
  const char* host;
};

// Thread entry for the case that ends the thread in the middle of its lookup, so nobody reads the
// result. Port 80 is never contacted, since the name gets no address.
uint32_t RunConnect(void* argument) {
  auto* run = static_cast<EndedConnect*>(argument);
  return static_cast<uint32_t>(
      ConnectWithTimeout(*run->connection, run->host, 80, kTotalMs, kStepMs, nullptr));
}

// A name whose resolver never answers holds the connect no longer than its
// limit, a stop signal, a close from another thread or the end of its thread:
// the lookup is waited for in the connect's steps. Left alone, the resolver
// would take ten seconds.
TEST(ConnectWithTimeout, ASlowLookupEndsAtTheLimitAStopSignalACloseOrAnEnd) {
  // The body reports by its return value: 0 is success, 1 and 2 mean that the resolver was not
  // silent, and above that the tens name the case and the units the check. For example, 32 says
  // that the close case took longer than 3 seconds.
  const int result = testing::RunWithSilentResolver([]() -> int {
    static constexpr char kHost[] = "pcs-unanswered.test";
    {
      // The resolver is silent indeed.
      uint32_t address = 0;
      platform::NameLookupHandle lookup = nullptr;
      if (platform::NameLookupStart(kHost, &address, &lookup) != 0) return 1;
      // Only 0, no outcome within 300 ms, lets the cases run. If the lookup failed quickly
      // instead, the connects would end early for the wrong reason. The lookup is ended before the
      // outcome is looked at, so both paths give it back.
      const int outcome = platform::NameLookupWait(lookup, 300, &address);
      platform::NameLookupEnd(lookup);
      if (outcome != 0) return 2;
    }
    enum class Cancel { kNone, kStopSignal, kClose, kEnd };
    const struct {
      Cancel cancel;
      uint32_t totalMs;
      int open;  // what the caller then finds
      int code;  // this case's failures are code + 1 to code + 4
    } cases[] = {
        {Cancel::kNone, 600, 1, 10},
        {Cancel::kStopSignal, kTotalMs, 0, 20},
        {Cancel::kClose, kTotalMs, 0, 30},
        {Cancel::kEnd, kTotalMs, 0, 40},
    };
    for (const auto& c : cases) {
      SocketConnection connection;
      Semaphore stop;
      const auto start = std::chrono::steady_clock::now();
      int connected = -1;
      // The thread is created held, set going and terminated 200 ms later, while its lookup is
      // unanswered. It yields no result, so connected is set by hand. The Close that follows comes
      // from this thread and has to get through after the abrupt end; its time counts towards the
      // bound below.
      if (c.cancel == Cancel::kEnd) {
        EndedConnect run{&connection, kHost};
        uint32_t id = 0;
        platform::ThreadHandle thread = platform::ThreadCreateHeld(RunConnect, &run, &id);
        if (thread == nullptr || platform::ThreadResume(thread) != 1) return c.code + 1;
        std::this_thread::sleep_for(200ms);
        platform::ThreadTerminate(thread);
        platform::ThreadRelease(thread);
        connected = 0;
        connection.Close();
      } else {
        std::thread canceller([&] {
          if (c.cancel == Cancel::kNone) return;
          std::this_thread::sleep_for(200ms);
          if (c.cancel == Cancel::kStopSignal) {
            stop.Release();
          } else {
            connection.Close();
          }
        });
        connected = ConnectWithTimeout(connection, kHost, 80, c.totalMs, kStepMs, &stop);
        canceller.join();
      }
      const long long ms = MsSince(start);
      stop.Close();
      if (connected != 0) return c.code + 1;
      // A cancel comes after 200 ms and is noticed within about a step of 250 ms, so 3 seconds
      // leave ample room and still lie well below the resolver's ten.
      if (ms > 3000) return c.code + 2;
      // Only the case without a cancel has a lower bound: giving up before its 600 ms would mean
      // that the limit was not honoured.
      if (c.cancel == Cancel::kNone && ms < c.totalMs) return c.code + 3;
      if (connection.IsOpen() != c.open) return c.code + 4;
    }
    return 0;
  });
  EXPECT_EQ(result, 0) << testing::SilentResolverProblem(result);
}
#endif

// A connected pair: the scripted server on one end, the connection on the other.
class ConnectedTest : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros require it. A failed check leaves this helper only; the
  // calling test is marked as failed but goes on.
  void Connect(ScriptedServer& server) {
    ASSERT_NE(server.Port(), 0);
    ASSERT_EQ(
        ConnectWithTimeout(connection_, "127.0.0.1", server.Port(), kTotalMs, kStepMs, nullptr), 1);
  }
  SocketConnection connection_;
};

TEST_F(ConnectedTest, SendAllDeliversEveryByteInOrder) {
  ScriptedServer server({.reply = ""});
  Connect(server);
  // A head announcing a body larger than one piece, and the body.
  std::string body(10000, '\0');
  // Since 7 is odd, i * 7 takes all 256 byte values before it repeats, so zero bytes and line-end
  // characters occur in the body and must pass unchanged.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  const std::string request = "POST / HTTP/1.0\r\nContent-Length: 10000\r\n\r\n" + body;
  ASSERT_EQ(connection_.SendAll(request.data(), static_cast<uint32_t>(request.size())), 1);
  connection_.Close();
  ASSERT_TRUE(server.WaitForSessions(1));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0], request);
}

// A peer on loopback that takes one connection and reads nothing until asked.
class SilentPeer {
 public:
  // With a backlog of 1 the system completes the client's connection before Accept is called. That
  // is why a test can connect and then accept on the same thread without blocking itself.
  SilentPeer() : listener_(platform::SocketEndpointNew()), session_(platform::SocketEndpointNew()) {
    platform::SocketOpen(listener_);
    platform::SocketListen(listener_, platform::kLoopbackAddress, 0, 1);
  }
  ~SilentPeer() {
    platform::SocketEndpointFree(session_);
    platform::SocketEndpointFree(listener_);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  uint16_t Port() const { return platform::SocketLocalPort(listener_); }
  int Accept() { return platform::SocketAccept(listener_, session_); }

  // All the client sends until it closes.
  std::string ReadUntilClosed() {
    std::string bytes;
    char buffer[65536];
    // The client's close makes the receive return 0 and ends the loop. If nothing arrives for 5
    // seconds the loop ends as well, so a stalled sender shows as missing bytes and not as a hang.
    while (platform::SocketWaitReadable(session_, 5000) == 1) {
      const int32_t n = platform::SocketReceive(session_, buffer, sizeof buffer);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
  }

 private:
  platform::SocketHandle listener_;
  platform::SocketHandle session_;
};

TEST_F(ConnectedTest, SendAllPiecesDeliversThemAsOneStream) {
  // While the peer reads nothing, blocks larger than the socket buffers make
  // a send take part of a block and the next one wait for room.
  std::string large(3 << 20, '\0');
  // i * 7 alone repeats every 256 bytes, so exchanged blocks would look alike. Adding i / 4096
  // sets them apart: offset 0 holds 0, while offset 4096 holds 28672 + 1, which is 1 in its low
  // byte.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4096);
  const struct {
    const char* name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"request line, headers, empty line, body",
       {"POST / HTTP/1.0\r\n", "Content-Length: 5\r\n", "\r\n", "hello"}},
      {"empty pieces in between", {"", "POST / HTTP/1.0\r\n", "", "\r\n", ""}},
      {"large pieces", {"head\r\n", large, "\r\n", large.substr(7), large.substr(1000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentPeer peer;
    // A connection once closed never connects again: each case has its own.
    SocketConnection connection;
    ASSERT_EQ(ConnectWithTimeout(connection, "127.0.0.1", peer.Port(), kTotalMs, kStepMs, nullptr),
              1);
    ASSERT_EQ(peer.Accept(), 1);
    std::vector<platform::SocketPiece> pieces;
    std::string whole;
    for (const std::string& piece : c.pieces) {
      // A piece only points into the strings of the case, which stay untouched until the send is
      // over. The expected stream is the plain joining of the pieces, to which empty ones add
      // nothing.
      pieces.push_back({piece.data(), static_cast<uint32_t>(piece.size())});
      whole += piece;
    }
    // The send needs a thread of its own: once the socket buffers are full it waits until this
    // thread reads. The close after it gives ReadUntilClosed its end.
    auto send = std::async(std::launch::async, [&] {
      const int sent =
          connection.SendAllPieces(pieces.data(), static_cast<uint32_t>(pieces.size()));
      connection.Close();
      return sent;
    });
    // Lets the sender fill the buffers before the first read, so that the large case really is cut
    // in the middle of a block.
    std::this_thread::sleep_for(100ms);
    const std::string received = peer.ReadUntilClosed();
    EXPECT_EQ(send.get(), 1);
    // Compared as a truth value so that a failure prints two sizes and not megabytes of text.
    EXPECT_TRUE(received == whole) << received.size() << " of " << whole.size() << " bytes";
  }
}

TEST_F(ConnectedTest, SendAllPiecesWithABlockThatHasNoBytesSendsNothing) {
  ScriptedServer server({.reply = ""});
  Connect(server);
  // The first piece is valid and the second claims 5 bytes at a null pointer. The empty request
  // recorded below shows that the pieces are checked before the first one goes out.
  const platform::SocketPiece pieces[] = {{"POST / HTTP/1.0\r\n\r\n", 19}, {nullptr, 5}};
  EXPECT_EQ(connection_.SendAllPieces(pieces, 2), 0);
  // The array holds two pieces only, so a count above the maximum has to be refused before any
  // piece is read.
  EXPECT_EQ(connection_.SendAllPieces(pieces, platform::kSocketMostPieces + 1), 0);
  connection_.Close();
  ASSERT_TRUE(server.WaitForSessions(1));
  EXPECT_EQ(server.Requests().at(0), "");
}

TEST_F(ConnectedTest, ACloseFromAnotherThreadEndsASendWaitingForRoomAtOnce) {
  SilentPeer peer;
  ASSERT_EQ(ConnectWithTimeout(connection_, "127.0.0.1", peer.Port(), kTotalMs, kStepMs, nullptr),
            1);
  ASSERT_EQ(peer.Accept(), 1);
  // 64 MiB is more than the socket buffers take while the peer reads nothing, so the send has to
  // stop and wait. The block is declared before the future and therefore outlives the sending
  // thread.
  const std::string block(64 << 20, 'x');
  const platform::SocketPiece piece{block.data(), static_cast<uint32_t>(block.size())};
  auto send = std::async(std::launch::async, [&] { return connection_.SendAllPieces(&piece, 1); });
  // Still running after 200 ms means that the send is blocked; without this check the close might
  // meet a send that had already ended.
  ASSERT_EQ(send.wait_for(200ms), std::future_status::timeout) << "never had to wait";
  EXPECT_EQ(connection_.Close(), 1);
  ASSERT_EQ(send.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(send.get(), 0);
}

// The length decides: no bytes at a null pointer is a send that succeeds with nothing to do, while
// 5 bytes there cannot be read and fail.
TEST_F(ConnectedTest, SendAllOfNothingAndOfANullBlock) {
  ScriptedServer server({.reply = ""});
  Connect(server);
  EXPECT_EQ(connection_.SendAll(nullptr, 0), 1);
  EXPECT_EQ(connection_.SendAll(nullptr, 5), 0);
}

TEST_F(ConnectedTest, ReceiveAfterThePeerClosedIsZeroLikeAFailure) {
  ScriptedServer server({.reply = "ab"});
  Connect(server);
  ASSERT_EQ(connection_.SendAll("\r\n\r\n", 4), 1);
  char buffer[8] = {};
  int32_t got = 0;
  // The two bytes may arrive in separate receives, so they are gathered until both are there. Only
  // then does the next receive meet the peer's close, whose 0 a caller cannot tell from a failure
  // by the value alone.
  while (got < 2) {
    int32_t n = connection_.Receive(buffer + got, sizeof buffer - static_cast<uint32_t>(got), 5);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_EQ(std::string(buffer, 2), "ab");
  EXPECT_EQ(connection_.Receive(buffer, sizeof buffer, 5), 0);
}

TEST_F(ConnectedTest, ReceiveGivesUpAtItsLimit) {
  ScriptedServer server({.reply = "late", .pauses = {{0, 2000}}});
  Connect(server);
  ASSERT_EQ(connection_.SendAll("\r\n\r\n", 4), 1);
  char byte = 0;
  // The limit runs out while the reply is still held back, and the result is the same 0 as for a
  // failure.
  EXPECT_EQ(connection_.ReceiveWithin(&byte, 1, 50), 0);
  EXPECT_EQ(connection_.IsOpen(), 1);  // a time-out changes nothing
}

TEST_F(ConnectedTest, ACloseFromAnotherThreadEndsABlockedReceiveAtOnce) {
  ScriptedServer server({.reply = "", .holdOpen = true});
  Connect(server);
  ASSERT_EQ(connection_.SendAll("\r\n\r\n", 4), 1);
  auto receive = std::async(std::launch::async, [&] {
    char byte = 0;
    return connection_.Receive(&byte, 1);  // no limit
  });
  // Makes sure that the receive is under way and blocked before the close, since a receive begun
  // on a closed connection would return 0 as well and prove nothing.
  ASSERT_EQ(receive.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(connection_.Close(), 1);
  ASSERT_EQ(receive.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(receive.get(), 0);
  EXPECT_EQ(connection_.IsOpen(), 0);
  EXPECT_EQ(connection_.Connected(), 0);
}

TEST(SocketConnection, TransfersNeedAConnectedSocket) {
  SocketConnection connection;
  char byte = 0;
  EXPECT_EQ(connection.Send("a", 1), 0);
  EXPECT_EQ(connection.Receive(&byte, 1), 0);
  EXPECT_EQ(connection.PollConnected(), 0);
  EXPECT_EQ(connection.SetNonBlocking(1), 0);
  EXPECT_EQ(connection.Close(), 1);  // nothing was open
  // Create gives an open socket even after the Close above. Open and connected are separate
  // states, and the transfers below depend on the second.
  ASSERT_EQ(connection.Create(), 1);
  EXPECT_EQ(connection.IsOpen(), 1);
  EXPECT_EQ(connection.Send("a", 1), 0);  // open, not connected
  EXPECT_EQ(connection.PollConnected(), 0);
}

TEST(SocketConnection, CreateReplacesTheSocketAndLeaksNothing) {
  const int baseline = testing::OpenDescriptorCount();
  {
    SocketConnection connection;
    // Each Create has to give back the socket before it: five calls leave one descriptor more than
    // the baseline, not five. The inner block then runs the destructor, which must return the last
    // one before the final count.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(connection.Create(), 1);
    EXPECT_EQ(testing::OpenDescriptorCount(), baseline + 1);
  }
  EXPECT_EQ(testing::OpenDescriptorCount(), baseline);
}

}  // namespace
}  // namespace pcs

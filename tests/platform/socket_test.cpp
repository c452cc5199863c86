/*
 * Checks the socket endpoints, the IPv4 name lookup and the start-up count over loopback, with no
 * outside network. An endpoint is a lasting handle that may or may not hold a socket: SocketOpen
 * gives it one and SocketClose takes it away, even while another thread is blocked in it, and the
 * handle stays valid until SocketEndpointFree. Most tests begin with a ConnectedPair and act on
 * one end while watching the other. Waits return 1 when ready, 0 when the limit ran out and -1 on
 * failure; transfers return a byte count, 0 for a closed peer, or a negative value.
 */
#include "pcs/platform/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "pcs/platform/name_lookup.h"
#include "pcs/platform/socket_startup.h"
#include "pcs/platform/thread.h"
#include "tests/support/resource_census.h"
#include "tests/support/sanitizer_limits.h"

namespace pcs::platform {
namespace {

using namespace std::chrono_literals;

// An endpoint that frees itself.
class Endpoint {
 public:
  // A new endpoint holds no socket yet; SocketOpen or SocketAccept puts one in.
  Endpoint() : handle_(SocketEndpointNew()) {}
  ~Endpoint() { SocketEndpointFree(handle_); }
  // A copy would free the same handle a second time, so copying is ruled out.
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  SocketHandle get() const { return handle_; }

 private:
  SocketHandle handle_;
};

// A listener on loopback with one accepted connection to a client endpoint.
struct ConnectedPair {
  Endpoint listener;
  Endpoint client;
  Endpoint server;

  // The checks are EXPECT and not ASSERT because a fatal assertion returns from its function,
  // which a constructor does not allow. A set-up that fails is therefore reported, and the test
  // goes on.
  explicit ConnectedPair(int nonBlockingClient = 0) {
    EXPECT_EQ(SocketOpen(listener.get()), 1);
    // Port 0 lets the system choose a free port, which SocketLocalPort reads back for the connect.
    // Tests running side by side thus do not fight over a fixed number.
    EXPECT_EQ(SocketListen(listener.get(), kLoopbackAddress, 0, 4), 1);
    EXPECT_EQ(SocketOpen(client.get(), nonBlockingClient), 1);
    // Both 1, connected, and 0, still under way, are fine here. One thread can connect and then
    // accept because the system completes the connection in the listener's queue.
    EXPECT_NE(SocketConnect(client.get(), kLoopbackAddress, SocketLocalPort(listener.get())), -1);
    EXPECT_EQ(SocketAccept(listener.get(), server.get()), 1);
    EXPECT_EQ(SocketWaitConnected(client.get(), 2000), 1);
  }
};

// A loopback port on which nothing listens.
uint16_t ClosedPort() {
  Endpoint probe;
  SocketOpen(probe.get());
  SocketListen(probe.get(), kLoopbackAddress, 0, 1);
  // The port is read into the return value before the destructor of probe runs, so the number
  // outlives the socket.
  return SocketLocalPort(probe.get());  // closed again when probe goes
}

TEST(Socket, RefusedConnectIsNeverReportedConnected) {
  const uint16_t port = ClosedPort();
  ASSERT_NE(port, 0);
  Endpoint client;
  ASSERT_EQ(SocketOpen(client.get()), 1);
  ASSERT_EQ(SocketSetNonBlocking(client.get(), 1), 1);
  int started = SocketConnect(client.get(), kLoopbackAddress, port);
  EXPECT_NE(started, 1);
  // A non-blocking connect may be refused at once or left pending, depending on the system. Only
  // the pending case has a result to wait for.
  if (started == 0) {
    EXPECT_EQ(SocketWaitConnected(client.get(), 2000), -1);
  }
  // The pending error is consumed by the first look; later looks must not
  // mistake the writable socket for a connected one.
  EXPECT_EQ(SocketWaitConnected(client.get(), 0), -1);
  EXPECT_EQ(SocketWaitConnected(client.get(), 100), -1);
}

TEST(Socket, WaitConnectedWithoutConnectFails) {
  Endpoint client;
  EXPECT_EQ(SocketWaitConnected(client.get(), 0), -1);  // no socket
  ASSERT_EQ(SocketOpen(client.get()), 1);
  // Being open is not enough: without a connect under way the wait reports failure at once instead
  // of running to its limit.
  EXPECT_EQ(SocketWaitConnected(client.get(), 0), -1);  // a socket, no connect
}

TEST(Socket, SendToAPeerThatHasGoneFailsWithoutASignal) {
  ConnectedPair pair;
  ASSERT_EQ(SocketClose(pair.server.get()), 1);
  const char bytes[512] = {};
  // Starts at 0 so that the loop is entered; the first negative result ends it. 200 attempts with
  // pauses of 5 ms give the reset about a second to arrive.
  int32_t result = 0;
  // The first sends may still be taken before the peer's reset arrives.
  for (int attempt = 0; attempt < 200 && result >= 0; ++attempt) {
    result = SocketSend(pair.client.get(), bytes, sizeof bytes);
    if (result >= 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(result, -1);  // and the process is still here
}

TEST(Socket, ReceiveReportsAClosedPeerAsZero) {
  ConnectedPair pair;
  ASSERT_EQ(SocketSend(pair.server.get(), "ab", 2), 2);
  // Closing after the send does not discard the two bytes. The client gets them first and sees the
  // end of the stream only afterwards.
  SocketClose(pair.server.get());
  char buffer[8] = {};
  EXPECT_EQ(SocketWaitReadable(pair.client.get(), 2000), 1);
  EXPECT_EQ(SocketReceive(pair.client.get(), buffer, sizeof buffer), 2);
  // A closed peer counts as readable, so a waiting caller wakes and learns of the end from a
  // receive of 0.
  EXPECT_EQ(SocketWaitReadable(pair.client.get(), 2000), 1);
  EXPECT_EQ(SocketReceive(pair.client.get(), buffer, sizeof buffer), 0);
}

TEST(Socket, APeekLeavesTheBytesForTheNextReceive) {
  ConnectedPair pair;
  ASSERT_EQ(SocketSend(pair.server.get(), "abc", 3), 3);
  SocketClose(pair.server.get());
  char buffer[8] = {};
  ASSERT_EQ(SocketWaitReadable(pair.client.get(), 2000), 1);
  // Asks for 2 of the 3 bytes. The receive below still returns all 3, which shows that the peek
  // took nothing out of the stream.
  ASSERT_EQ(SocketPeek(pair.client.get(), buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "ab");
  ASSERT_EQ(SocketReceive(pair.client.get(), buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(SocketPeek(pair.client.get(), buffer, sizeof buffer), 0);  // the peer has closed
  SocketClose(pair.client.get());
  EXPECT_EQ(SocketPeek(pair.client.get(), buffer, sizeof buffer), -1);
}

TEST(Socket, PiecesGoOutAsOneStream) {
  ConnectedPair pair;
  // 4 + 0 + 3 + 0 + 8 = 15 bytes. Empty pieces add nothing, and one of them may even have a null
  // pointer.
  const SocketPiece pieces[] = {{"POST", 4}, {"", 0}, {" / ", 3}, {nullptr, 0}, {"HTTP/1.0", 8}};
  ASSERT_EQ(SocketSendPieces(pair.client.get(), pieces, 5), 15);
  std::string received;
  char buffer[32];
  // A stream keeps no record of how it was sent, so the 15 bytes may arrive in several parts and
  // are gathered until complete.
  while (received.size() < 15) {
    ASSERT_EQ(SocketWaitReadable(pair.server.get(), 2000), 1);
    const int32_t n = SocketReceive(pair.server.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    received.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(received, "POST / HTTP/1.0");
  // One piece above the limit makes the whole call fail, even though these pieces are all empty.
  SocketPiece tooMany[kSocketMostPieces + 1] = {};
  EXPECT_EQ(SocketSendPieces(pair.client.get(), tooMany, kSocketMostPieces + 1), -1);
}

TEST(Socket, NonBlockingTransfersSayWhenTheyWouldWait) {
  // The argument opens the client end as non-blocking; the server end keeps the default.
  ConnectedPair pair(1);
  char byte = 0;
  EXPECT_EQ(SocketReceive(pair.client.get(), &byte, 1), kSocketWouldBlock);
  EXPECT_EQ(SocketPeek(pair.client.get(), &byte, 1), kSocketWouldBlock);
  // The peer reads nothing, so its receive buffer and our send buffer fill.
  static const std::string chunk(1 << 20, 'x');
  int32_t sent = 0;
  // Partial sends are fine, as only a negative result stops the loop. The bound of 1000 rounds
  // keeps the test finite.
  for (int i = 0; i < 1000 && sent >= 0; ++i) {
    sent = SocketSend(pair.client.get(), chunk.data(), static_cast<uint32_t>(chunk.size()));
  }
  EXPECT_EQ(sent, kSocketWouldBlock);
  const SocketPiece piece{"x", 1};
  EXPECT_EQ(SocketSendPieces(pair.client.get(), &piece, 1), kSocketWouldBlock);
  EXPECT_EQ(SocketWaitWritable(pair.client.get(), 0), 0);
}

TEST(Socket, WaitsHonourTheirLimit) {
  ConnectedPair pair;
  EXPECT_EQ(SocketWaitReadable(pair.client.get(), 0), 0);
  EXPECT_EQ(SocketWaitReadable(pair.client.get(), 30), 0);
  // Nothing has been sent, so the send buffer has room and a wait with limit 0 answers 1 at once.
  EXPECT_EQ(SocketWaitWritable(pair.client.get(), 0), 1);
}

// Each blocked operation, and how to block in it.
struct BlockedCase {
  const char* name;
  // True when the operation blocks on the listening endpoint, false when it blocks on the client
  // end of the pair.
  bool onListener;
  int (*block)(SocketHandle endpoint);
};

int BlockInReceive(SocketHandle endpoint) {
  char byte = 0;
  return SocketReceive(endpoint, &byte, 1);
}
int BlockInWait(SocketHandle endpoint) { return SocketWaitReadable(endpoint, kSocketNoLimit); }
int BlockInSend(SocketHandle endpoint) {
  // Fills the send buffer and the peer's receive buffer until a send blocks.
  static const std::string chunk(1 << 20, 'x');
  // Successful sends, whole or partial, go round again. The only way out is the negative result
  // that the close brings about.
  for (;;) {
    int32_t sent = SocketSend(endpoint, chunk.data(), static_cast<uint32_t>(chunk.size()));
    if (sent < 0) return sent;
  }
}
int BlockInAccept(SocketHandle endpoint) {
  // Exists only to be handed to the accept. No second client connects, so the call stays blocked
  // until the listener is closed.
  Endpoint into;
  return SocketAccept(endpoint, into.get());
}

TEST(Socket, CloseFromAnotherThreadWakesABlockedOperationAndReleasesTheDescriptor) {
  const BlockedCase cases[] = {
      {"receive", false, BlockInReceive},
      {"wait", false, BlockInWait},
      {"send", false, BlockInSend},
      {"accept", true, BlockInAccept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The inner block destroys the pair before the count is compared, so a socket still held by
    // the woken operation would show up.
    const int baseline = testing::OpenDescriptorCount();
    {
      ConnectedPair pair;
      SocketHandle target = c.onListener ? pair.listener.get() : pair.client.get();
      // Declared after the pair, so the future, whose destructor waits for the thread, goes before
      // the endpoints that the thread uses.
      auto blocked = std::async(std::launch::async, [&] { return c.block(target); });
      // Still running after 100 ms is taken as blocked. Without this check a call that returned
      // early would pass as one woken by the close.
      ASSERT_EQ(blocked.wait_for(100ms), std::future_status::timeout) << "did not block";
      EXPECT_EQ(SocketClose(target), 1);
      ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready) << "close did not wake it";
      // A receive may see the close as the end of the stream, 0, and others as a failure, so both
      // are accepted. A positive value would claim success.
      EXPECT_LE(blocked.get(), 0);
      EXPECT_EQ(SocketIsOpen(target), 0);
    }
    EXPECT_EQ(testing::OpenDescriptorCount(), baseline);
  }
}

#if !defined(PCS_THREAD_SANITIZER)
uint32_t ReceiveOneByte(void* endpoint) {
  char byte = 0;
  SocketReceive(static_cast<SocketHandle>(endpoint), &byte, 1);
  return 0;
}

TEST(Socket, AThreadEndedInAReceiveLeavesTheEndpointWhole) {
  const int baseline = testing::OpenDescriptorCount();
  {
    ConnectedPair pair;
    uint32_t id = 0;
    // The thread is created held and does not run before ThreadResume.
    ThreadHandle thread = ThreadCreateHeld(ReceiveOneByte, pair.client.get(), &id);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(ThreadResume(thread), 1);
    // Gives the thread time to get into the receive, so that it is ended there and not before.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(ThreadTerminate(thread), 1);
    ThreadRelease(thread);
    // The ended receive gave its hold back: the socket works and closes at once.
    EXPECT_EQ(SocketIsOpen(pair.client.get()), 1);
    ASSERT_EQ(SocketSend(pair.server.get(), "x", 1), 1);
    char byte = 0;
    // The byte reaches this receive, so the ended thread left neither a claim on the data nor a
    // lock that would stop us here.
    EXPECT_EQ(SocketReceive(pair.client.get(), &byte, 1), 1);
    EXPECT_EQ(SocketClose(pair.client.get()), 1);
    EXPECT_EQ(SocketIsOpen(pair.client.get()), 0);
  }
  EXPECT_EQ(testing::OpenDescriptorCount(), baseline);
}
#endif  // !PCS_THREAD_SANITIZER

TEST(Socket, OperationsAfterACloseNeverTouchTheReusedNumber) {
  ConnectedPair pair;
  ASSERT_EQ(SocketClose(pair.client.get()), 1);
  // The number the socket had is free now and the next open takes it. (Not
  // std::tmpfile: the Windows C run time makes that in the drive's root.)
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() /
      ("pcs_reused_number_" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::FILE* file = std::fopen(scratch.string().c_str(), "w+b");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(SocketSend(pair.client.get(), "abc", 3), -1);
  char byte = 0;
  EXPECT_EQ(SocketReceive(pair.client.get(), &byte, 1), -1);
  EXPECT_EQ(SocketWaitReadable(pair.client.get(), 0), -1);
  EXPECT_EQ(SocketSetNonBlocking(pair.client.get(), 1), 0);
  // The send has to be turned away by the endpoint itself. Passed on under the old number, it
  // would be aimed at this file.
  EXPECT_EQ(std::ftell(file), 0);
  std::fclose(file);
  std::filesystem::remove(scratch);
  EXPECT_EQ(SocketClose(pair.client.get()), 1);  // closing twice is harmless
}

TEST(Socket, OpenRefusesAnEndpointThatHoldsASocket) {
  Endpoint endpoint;
  ASSERT_EQ(SocketOpen(endpoint.get()), 1);
  // The refusal keeps the socket already held from being lost. Once it is closed, the same
  // endpoint can be opened again.
  EXPECT_EQ(SocketOpen(endpoint.get()), 0);
  EXPECT_EQ(SocketClose(endpoint.get()), 1);
  EXPECT_EQ(SocketOpen(endpoint.get()), 1);
}

TEST(NameLookup, DottedAddressesAndNames) {
  const struct {
    const char* host;
    int found;
    uint32_t address;
  } cases[] = {
      {"127.0.0.1", 1, 0x7F000001u},
      {"127.1", 1, 0x7F000001u},  // the classic short form
      {"10.1.2.3", 1, 0x0A010203u},
      {"localhost", 1, 0x7F000001u},
      {"255.255.255.255", 1, 0xFFFFFFFFu},  // not mistaken for a failed parse
      {"", 0, 0},
      {nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host != nullptr ? c.host : "(null)");
    uint32_t address = 0;
    EXPECT_EQ(LookUpIPv4(c.host, &address), c.found);
    if (c.found) {
      EXPECT_EQ(address, c.address);
    }
  }
}

TEST(NameLookup, ManyThreadsAtOnce) {
  std::vector<std::future<int>> lookups;
  for (int i = 0; i < 8; ++i) {
    lookups.push_back(std::async(std::launch::async, [] {
      int good = 0;
      for (int j = 0; j < 50; ++j) {
        uint32_t address = 0;
        // The comparison yields 0 or 1, so good counts the right answers and reaches 50 only if
        // none of the rounds failed.
        good += LookUpIPv4("localhost", &address) == 1 && address == 0x7F000001u;
      }
      return good;
    }));
  }
  for (auto& lookup : lookups) EXPECT_EQ(lookup.get(), 50);
}

TEST(SocketStartUp, EveryCleanUpMatchesAStart) {
  // Nothing has been started yet, so there is nothing to undo and the count must not drop below
  // zero. The last clean-up checks the same after two matched pairs.
  EXPECT_EQ(SocketCleanUp(), 0);
  EXPECT_EQ(SocketStartUp(), 1);
  EXPECT_EQ(SocketStartUp(), 1);
  EXPECT_EQ(SocketStartCount(), 2);
  EXPECT_EQ(SocketCleanUp(), 1);
  EXPECT_EQ(SocketCleanUp(), 1);
  EXPECT_EQ(SocketCleanUp(), 0);
  EXPECT_EQ(SocketStartCount(), 0);
}

}  // namespace
}  // namespace pcs::platform

// pcs/wire/socket_connection.h
//
// The TCP client end through which one worker talks to the PCS server or to the
// proxy in front of it: one IPv4 stream socket with a polled, time-limited and
// cancellable connect, and single sends and receives that first wait for the
// socket to be ready. One thread uses it; any other thread may Close it to
// cancel, which makes the owner's pending wait, send or receive fail at once.
// A Close is for good: a connection once closed never connects again, so a
// cancel that comes before the connect has even made its socket is not lost.
// Every result is an integer; nothing throws (a thread ended inside a wait
// unwinds through it, so no waiting operation is noexcept).
#pragma once

#include <atomic>
#include <cstdint>

#include "pcs/common/byte_string.h"
#include "pcs/platform/socket.h"
#include "pcs/threads/semaphore.h"

namespace pcs {

// What ended the latest receive or peek that got nothing.
enum class ReceiveEnd : int32_t {
  kNone = 0,      // none has failed yet
  kTimedOut = 1,  // no byte came within the limit
  kPeerClosed = 2,
  kBroken = 3,  // reset, or closed from this side
};

class SocketConnection {
 public:
  // Closed, with no peer. A connection whose endpoint could not be made
  // stays closed: every Create fails.
  SocketConnection();
  ~SocketConnection();  // closes the socket
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  // Replaces any socket by a new one (blocking unless nonBlocking is 1,
  // out-of-band data not inline), not connected. 1, or 0 with the connection
  // closed. Replacing is not a Close: it does not end the connection.
  int Create(int nonBlocking = 0, int32_t family = platform::kSocketIPv4);

  // Safe from any thread. 1 when nothing was open or the socket closed
  // cleanly, 0 when the system refused the close; closed either way, and from
  // now on every connect fails.
  int Close();

  // Closes the socket without ending the connection: a later connect makes
  // a new one. Only the owner's thread may call it.
  void Disconnect();

  // 1 once Close has been called.
  int WasClosed() const { return closed_.load(); }

  // 1 while there is a socket that nobody has closed.
  int IsOpen() const;

  // 1 when the mode was set; 0 without a socket or on failure.
  int SetNonBlocking(int on);

  // Connects to a dotted IPv4 address or a host name, making the socket first
  // when there is none. 1 connected at once; 0 otherwise, a non-blocking
  // connect still under way included.
  int Connect(const char* host, int32_t port);

  // As Connect, telling the cases apart: 1 connected, 0 under way, -1 failed
  // (no socket, a port outside 0 to 65535, no address for the name, refused,
  // or the connection was closed).
  int StartConnect(const char* host, int32_t port);
  // The same with the address (host order) already known.
  int StartConnectTo(uint32_t address, int32_t port);
  // The same to an address of either family, on a socket of that family.
  int StartConnectToAddress(const platform::SocketAddress& address, int32_t port);
  // Takes in place of its own socket the one of `from`, connected to address
  // and port by another endpoint that won a race for the connect. 1, or 0
  // with nothing taken (the connection was closed, or the move failed).
  int TakeConnected(platform::SocketHandle from, const platform::SocketAddress& address,
                    int32_t port);

  // 1 once the connect has completed (writable with no pending error), 0 when
  // not yet or on error. Only looks; never waits.
  int PollConnected();

  // Waits at most limitMs for the connect under way to end: 1 completed, 0 not
  // yet, -1 failed, refused or closed. Ends as soon as the connect ends or the
  // socket is closed from another thread.
  int WaitConnected(int32_t limitMs);

  // One send, once the socket is writable, waiting at most `seconds` whole
  // seconds (negative: no limit). A non-blocking socket is tried first and
  // waited for only when it has no room. The count sent, possibly less than
  // length, or 0 on failure, time-out, or when not connected.
  int32_t Send(const void* data, uint32_t length, int32_t seconds = -1);

  // One receive of at most `length` bytes, once the socket is readable,
  // waiting at most `seconds` (negative: no limit). Bytes that a peek has
  // shown and that are not taken yet are received without a wait. The count,
  // or 0 on failure, time-out, a peer that has closed, or when not connected.
  int32_t Receive(void* buffer, uint32_t length, int32_t seconds = -1);

  // Send and Receive with the limit in milliseconds (negative: no limit).
  int32_t SendWithin(const void* data, uint32_t length, int32_t limitMs);
  int32_t ReceiveWithin(void* buffer, uint32_t length, int32_t limitMs);

  // As ReceiveWithin, but the bytes stay on the socket: they are only looked at.
  int32_t PeekWithin(void* buffer, uint32_t length, int32_t limitMs);

  // Takes exactly `length` bytes that a peek has shown to be there, without
  // waiting first. 1 when all of them were taken, 0 otherwise.
  int TakePeeked(void* buffer, uint32_t length);

  // Sends every byte, in pieces of at most kSendPiece bytes, without a time
  // limit. 1 when all was sent (at once for length 0), 0 on the first failure
  // or a null pointer with a length.
  int SendAll(const void* data, uint32_t length);

  // Sends the blocks (at most platform::kSocketMostPieces) one after the other
  // as one stream, each send handing the system all that is left, without a
  // time limit; a message in several blocks goes out as if written whole. 1
  // when all was sent, 0 on the first failure; 0 before anything is sent when
  // a block has a length and a null pointer.
  int SendAllPieces(const platform::SocketPiece* pieces, uint32_t count);

  // Bytes received (peeks not counted until taken) since the last Create, and
  // what ended the latest receive that got nothing: for telling why an
  // exchange failed.
  uint64_t BytesReceived() const { return received_; }
  ReceiveEnd LastReceiveEnd() const { return lastEnd_; }

  int Connected() const { return connected_.load(); }
  // Address (host order) and port of the last connect.
  uint32_t PeerAddress() const { return peerAddress_; }
  uint16_t PeerPort() const { return peerPort_; }

  static constexpr uint32_t kSendPiece = 4096;

 private:
  // Made once, in the connection's own room, and kept for the connection's
  // life, so that a Close from another thread never meets an endpoint that is
  // going away.
  platform::SocketEndpointRoom endpointRoom_;
  platform::SocketHandle endpoint_;
  uint32_t peerAddress_ = 0;
  uint16_t peerPort_ = 0;
  std::atomic<int> connected_{0};
  std::atomic<int> closed_{0};
  // Only the owner's thread uses these two.
  bool nonBlocking_ = false;
  uint32_t peekedLeft_ = 0;  // bytes a peek has shown that are still on the socket
  uint64_t received_ = 0;
  ReceiveEnd lastEnd_ = ReceiveEnd::kNone;
};

// Opens a fresh socket in the connection and connects it to host and port
// within totalMs, in steps of stepMs. A host is a name, a dotted IPv4 address
// or an IPv6 address in brackets; null or empty, it is no such host. A name
// with addresses of both families is raced: its first IPv6 address, 250 ms
// later its first IPv4 one while the first attempt goes on, then the others
// alternating every 250 ms (at once when every attempt under way has failed);
// the first to connect wins and the others are closed. The limit, the steps,
// the stop signal and a Close hold for all attempts together. A host name is
// looked up within the same limit and in the same steps, and so is the connect
// after it. Each step ends early when the lookup or the connect completes or
// the socket is closed from another thread. The stop signal, when given, is
// looked at before and after every step: taking it closes the connection and
// fails. A connect that cannot start, a name without an address and a refused
// connect fail at once; so does a connection that was closed before. 1
// connected, the socket left non-blocking (every send and receive waits for it
// by itself, within its own limit); 0 otherwise, with the socket left open
// unless the stop signal or a Close closed it. totalMs 0 looks twice and does
// not wait (a name that needs the resolver then fails). On 0, *why (when given)
// gets the cause in words: "cancelled", "no such host", "refused", "timed out"
// and the like.
int ConnectWithTimeout(SocketConnection& connection, const char* host, int32_t port,
                       uint32_t totalMs, uint32_t stepMs, Semaphore* stop,
                       const char** why = nullptr);

}  // namespace pcs

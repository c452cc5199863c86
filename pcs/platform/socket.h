// pcs/platform/socket.h
//
// TCP over IPv4. A socket endpoint is a long-lived slot that holds at most one
// open stream socket at a time; its owner opens, uses and closes sockets in
// it, and any other thread may close the socket in it to cancel what the
// owner is doing.
//
// Closing promises two things. A thread blocked in a wait, send, receive or
// accept on the socket wakes at once (the socket is shut down first). And no
// thread ever acts on a descriptor number that the process has since reused:
// the descriptor is released only when the last operation that took it has
// left, and an operation that starts after the close fails without touching it.
//
// Every wait, send, receive, connect and accept is a point at which the thread
// may be ended by forced unwinding; none of them is noexcept, and unwinding out
// of one leaves the endpoint consistent. No send raises a signal.
//
// Every socket sends what it is given at once: small writes are not held back
// until earlier ones are acknowledged.
//
// IPv4 addresses are in host order (a.b.c.d is a << 24 | b << 16 | c << 8 |
// d); a SocketAddress holds either family. Time limits are in milliseconds,
// kSocketNoLimit for none.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pcs::platform {

struct SocketObject;
using SocketHandle = SocketObject*;  // null: no endpoint

inline constexpr int32_t kSocketNoLimit = -1;
inline constexpr uint32_t kLoopbackAddress = 0x7F000001u;  // 127.0.0.1

// What a send, receive or peek on a non-blocking socket gives when it would
// have to wait: nothing was done; wait until ready and try again.
inline constexpr int32_t kSocketWouldBlock = -2;

inline constexpr int32_t kSocketIPv4 = 4;
inline constexpr int32_t kSocketIPv6 = 6;

// An address of either family: IPv4 in host order, IPv6 as its 16 bytes in
// network order with the scope (interface) of a link-local address.
struct SocketAddress {
  int32_t family = kSocketIPv4;
  uint32_t ipv4 = 0;
  uint8_t ipv6[16] = {};
  uint32_t scope = 0;
};

inline SocketAddress IPv4SocketAddress(uint32_t address) {
  SocketAddress made;
  made.ipv4 = address;
  return made;
}
// ::1
inline SocketAddress IPv6LoopbackAddress() {
  SocketAddress made;
  made.family = kSocketIPv6;
  made.ipv6[15] = 1;
  return made;
}

// One block of bytes of a gathered send.
struct SocketPiece {
  const void* data;
  uint32_t length;
};

// An endpoint with no socket in it; null when memory ran out.
SocketHandle SocketEndpointNew();
// Closes any socket and frees the endpoint. No other thread may use it any more.
void SocketEndpointFree(SocketHandle endpoint);

// Room for an endpoint inside the object that uses it, so that the endpoint
// costs that object no allocation of its own.
struct SocketEndpointRoom {
  alignas(alignof(std::max_align_t)) unsigned char bytes[128];
};
// An endpoint with no socket in it, made in the room, which must outlive it;
// null when what the system keeps beside a socket could not be had.
SocketHandle SocketEndpointMakeIn(SocketEndpointRoom* room);
// Closes any socket and ends an endpoint made in a room, which is free
// again. No other thread may use it any more.
void SocketEndpointEnd(SocketHandle endpoint);

// A new TCP/IPv4 stream socket in the endpoint, with out-of-band data not
// inline, blocking unless nonBlocking is 1. 0 when a socket is still in it, or
// creation failed.
// With family kSocketIPv6 the socket is TCP/IPv6 (IPv6 alone, never IPv4
// through mapped addresses).
int SocketOpen(SocketHandle endpoint, int nonBlocking = 0, int32_t family = kSocketIPv4);

// 1 while the endpoint holds a socket that has not been closed.
int SocketIsOpen(SocketHandle endpoint);

// Safe from any thread. 1 when nothing was open or the socket was closed (or
// will be, the moment its last user leaves); 0 when the system refused the close
// (the socket is gone from the endpoint either way).
int SocketClose(SocketHandle endpoint);

// 1 when the mode was set; 0 without a socket or on failure.
int SocketSetNonBlocking(SocketHandle endpoint, int on);

// Starts a connect. 1 connected at once; 0 under way (non-blocking socket);
// -1 failed (refused, unreachable, no socket).
int SocketConnect(SocketHandle endpoint, uint32_t address, uint16_t port);
// The same to an address of the socket's family.
int SocketConnectAddress(SocketHandle endpoint, const SocketAddress& address, uint16_t port);

// Moves the socket of `from`, which no operation may be using, into `into`,
// which must hold none: 1 moved (`from` is then empty), 0 nothing changed.
// For a connect that won a race on an endpoint of its own.
int SocketHandOver(SocketHandle from, SocketHandle into);

// Waits until the connect under way has ended. 1 completed: the socket has its
// peer (after a wait, also writable with no pending error); 0 not yet within
// the limit (0 ms: only looks); -1 the connect failed, the socket was closed,
// or there is no connect to wait for.
int SocketWaitConnected(SocketHandle endpoint, int32_t limitMs);

// Waits until a receive (send) would not block. 1 ready, which includes a peer
// that has closed or an error the next receive (send) will report; 0 the limit
// passed; -1 no socket, closed meanwhile, or the wait failed.
int SocketWaitReadable(SocketHandle endpoint, int32_t limitMs);
int SocketWaitWritable(SocketHandle endpoint, int32_t limitMs);

// One send: the count the system took (at least 1 for a non-empty block), or
// -1 on failure, a peer that has gone included. Blocks only on a blocking
// socket; a non-blocking one without room gives kSocketWouldBlock.
int32_t SocketSend(SocketHandle endpoint, const void* data, uint32_t length);

// As SocketSend, of the pieces one after the other as if they were one block
// (at most kSocketMostPieces of them): the count taken from their start.
int32_t SocketSendPieces(SocketHandle endpoint, const SocketPiece* pieces, uint32_t count);
inline constexpr uint32_t kSocketMostPieces = 16;

// One receive: the count received, 0 when the peer has closed its end, -1 on
// failure. Blocks only on a blocking socket; a non-blocking one with nothing
// received gives kSocketWouldBlock.
int32_t SocketReceive(SocketHandle endpoint, void* buffer, uint32_t length);

// As SocketReceive, but the bytes stay on the socket: the next receive or peek
// gets them again.
int32_t SocketPeek(SocketHandle endpoint, void* buffer, uint32_t length);

// Makes the socket in the endpoint listen on the address and port (0: a free
// port the system picks), with the address reusable at once. 1 or 0.
int SocketListen(SocketHandle endpoint, uint32_t address, uint16_t port, int32_t backlog);
int SocketListenAddress(SocketHandle endpoint, const SocketAddress& address, uint16_t port,
                        int32_t backlog);

// The local port of the socket in the endpoint, or 0.
uint16_t SocketLocalPort(SocketHandle endpoint);

// Takes the next connection from a listening endpoint into `into`, which must
// hold no socket. Blocks on a blocking listener. 1 or 0 (closed meanwhile included).
int SocketAccept(SocketHandle listener, SocketHandle into);

}  // namespace pcs::platform

// tools/server/reference_server.h
//
// The reference PCS server: the peer of the library, run as the program
// pcs-server or inside another process (a test, a benchmark, pcs-send --demo).
// Start makes it listen and serve on threads of its own until Stop.
//
// Each connection carries one request and gets one answer, after which the
// server closes it. A request is a POST to "/" in origin form ("POST /
// HTTP/1.1", as a forwarding proxy sends it) or absolute form ("POST
// http://host:port/ HTTP/1.0", as the library sends it), in HTTP/1.0 or 1.1,
// whose body of tagged-data fields is framed by Content-Length. Every answer is
// "HTTP/1.0 <code> <reason>" with Server: PCS/1.00, Content-Type and
// Content-Length.
//
// Services, chosen by the body's PCS_ServiceName (compared exactly):
//   Echo  the reply body is the PCS_ServiceData bytes.
//   Blob  PCS_ServiceData is a decimal byte count up to kMostBlobBytes; the
//         reply body is that many bytes, BlobByte(0), BlobByte(1), ...
//   Slow  as Blob, but the body trickles: slowPieceBytes at a time,
//         slowPauseMs apart, the head at once.
// A missing PCS_ServiceData is empty data; other fields are ignored.
//
// Refusals, each with a line of text that says why:
//   400 Bad Request         malformed HTTP (the head is checked strictly: CR LF
//                           line ends, at most 8192 bytes up to and with its
//                           empty line, HTTP/1.0 or HTTP/1.1
//                           only), no Content-Length, a Transfer-Encoding, a
//                           target in neither form, a body that ends before
//                           its length, a body that is not tagged data (at
//                           most 64 fields, no name twice) or has no
//                           PCS_ServiceName, Blob or Slow data that is not a
//                           byte count
//   404 Not Found           a path other than "/"
//   405 Method Not Allowed  a method other than POST
//   413 Payload Too Large   a Content-Length above maxBodyBytes (the body is
//                           not read)
//   500 Bad_Version         a User-Agent other than PCS/1.00 (without regard to
//                           case), or none
//   500 Bad_Plugin_Name     no service of that name
// A request that has not come whole within requestTimeoutMs, or a reply piece
// the client does not take within it, ends the connection without more (the
// deadlines are checked every quarter of the time-out, at most every 250 ms).
// A connection beyond maxConnections is closed as soon as it is taken. An
// answer given before the request was read whole is followed by a second of
// reading and dropping what the client still sends, so that the client sees
// the answer rather than a reset.
//
// Memory: a connection holds its head (at most 8 KiB) and the body bytes that
// have actually come (at most maxBodyBytes); generated bodies are sent from one
// shared block. Nothing a client sends throws or crashes the server; a handler
// that runs out of memory drops its connection and the server goes on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace pcs::tools {

struct ReferenceServerOptions {
  static constexpr uint32_t kDefaultMaxBodyBytes = 1u << 20;

  std::string address = "127.0.0.1";  // numeric IPv4 or IPv6, or "localhost"
  uint16_t port = 0;                  // 0: a free port the system picks
  int32_t threads = 4;                // 1 to 256; each has its own listener on the port
  uint32_t maxBodyBytes = kDefaultMaxBodyBytes;
  uint32_t maxConnections = 10000;   // at least 1
  int32_t requestTimeoutMs = 60000;  // at least 1
  uint32_t slowPieceBytes = 1024;    // at least 1
  int32_t slowPauseMs = 100;         // at least 0
};

class ReferenceServer {
 public:
  ReferenceServer();
  ~ReferenceServer();  // stops it first
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;

  // Listens and serves on threads of its own. 1 when it listens; 0 when an
  // option is out of range, the address cannot be listened on, or its threads
  // could not start (Error() says which; nothing is left open then). Once per
  // object.
  int Start(const ReferenceServerOptions& options);

  // Closes the listener and every connection and returns once the server's
  // threads have ended; every descriptor it had is closed then. Safe to call
  // more than once, and without a Start; never from a handler of the server.
  void Stop();

  // The port it listens on; 0 unless it listens.
  uint16_t Port() const;

  // Where it listens, as "127.0.0.1:8080" or "[::1]:8080"; empty unless it
  // listens.
  std::string Endpoint() const;

  // Why Start failed; empty when it has not.
  const std::string& Error() const;

  // The connections it holds open now.
  uint32_t OpenConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pcs::tools

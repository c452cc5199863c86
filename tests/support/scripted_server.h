// tests/support/scripted_server.h
//
// A PCS server on 127.0.0.1 that plays a script. It takes connections one at a
// time on a port of its own; on each it reads the request (the head up to the
// empty line, then as many body bytes as its Content-Length says), records the
// exact bytes it got, and sends the scripted reply: in one piece or in many,
// with pauses before chosen offsets, cut off by a close at any offset. It can
// also be a listener whose backlog is full, so that a connect to it never
// completes. It stops by itself when destroyed, whatever a client is doing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pcs/platform/socket.h"

namespace pcs::testing {

struct ReplyPause {
  size_t offset;  // before this byte of the reply is sent
  int ms;
};

// What the server does on every connection it takes.
struct ReplyScript {
  static constexpr size_t kWhole = static_cast<size_t>(-1);

  std::string reply;                    // the bytes to send once the request is in
  std::vector<ReplyPause> pauses = {};  // in order of offset
  size_t closeAt = kWhole;              // close after this many reply bytes
  size_t pieceSize = 0;                 // 0: the reply in one send; else pieces of this size
  bool holdOpen = false;                // after the reply, wait for the client to close first
};

// The head of a reply that a PCS server sends for a body of `length` bytes:
// "HTTP/1.0 200 OK", Server: PCS/1.00, Content-Length, the empty line.
std::string Head200(size_t length);

// Where a server listens: 127.0.0.1 on a free port unless told otherwise.
struct ListenAt {
  platform::SocketAddress address = platform::IPv4SocketAddress(platform::kLoopbackAddress);
  uint16_t port = 0;
};

class ScriptedServer {
 public:
  explicit ScriptedServer(ReplyScript script, ListenAt at = {});

  // A listener that never accepts: its backlog is filled by connections of its
  // own, so a further connect stays pending until the client gives up.
  struct NeverAccepting {};
  explicit ScriptedServer(NeverAccepting, ListenAt at = {});

  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // 0 when the server could not listen.
  uint16_t Port() const { return port_; }

  // Every request taken so far, one per connection, as far as it came.
  std::vector<std::string> Requests() const;

  // Waits until `count` connections have been served and closed; false when
  // that did not happen within limitMs.
  bool WaitForSessions(size_t count, int limitMs = 5000) const;

 private:
  void Serve();
  void ServeOne(platform::SocketHandle session);
  std::string ReadRequest(platform::SocketHandle session);
  bool SendReply(platform::SocketHandle session);
  bool PauseFor(platform::SocketHandle session, int ms);

  ReplyScript script_;
  platform::SocketHandle listener_ = nullptr;
  platform::SocketHandle session_ = nullptr;
  std::vector<platform::SocketHandle> fillers_;
  uint16_t port_ = 0;

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  size_t sessionsDone_ = 0;
  std::vector<std::string> requests_;
  std::thread worker_;
};

}  // namespace pcs::testing

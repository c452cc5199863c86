// fuzz/support/reply_peer.h
//
// A PCS server on 127.0.0.1 that plays a new reply on every connection, for a
// fuzzer that runs thousands of exchanges a second: one listener and one thread
// for its whole life, so that a run costs a connection and no more. For each
// connection it reads the request (the head, then as many body bytes as its
// Content-Length says), sends the reply given last, and closes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "pcs/platform/socket.h"

namespace pcs::fuzzing {

class ReplyPeer {
 public:
  ReplyPeer();
  // Stops at once, whatever a client is doing.
  ~ReplyPeer();
  ReplyPeer(const ReplyPeer&) = delete;
  ReplyPeer& operator=(const ReplyPeer&) = delete;

  // 0 when the peer could not listen.
  uint16_t Port() const { return port_; }

  // The reply for the next connection the peer takes.
  void SetReply(std::string reply);

  // Waits until the connection taken after the last SetReply has been served
  // and closed; false when that did not happen within limitMs.
  bool WaitServed(int limitMs) const;

 private:
  void Serve();

  platform::SocketHandle listener_ = nullptr;
  platform::SocketHandle session_ = nullptr;
  uint16_t port_ = 0;

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::string reply_;
  uint64_t offered_ = 0;  // replies set so far
  uint64_t served_ = 0;   // the last of them that was played and closed
  std::thread worker_;
};

}  // namespace pcs::fuzzing

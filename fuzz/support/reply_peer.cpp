/*
 * Runs a loopback listener on a worker thread that serves one connection at a time, while the
 * owner hands it replies and waits for them to be played. SetReply stores the bytes and raises a
 * count under the lock; Serve copies both once it has a connection and, after closing it,
 * publishes that count for WaitServed to compare. SetReply has to come before the client connects,
 * or the connection may get the earlier reply.
 */
#include "fuzz/support/reply_peer.h"

#include <cctype>
#include <chrono>
#include <cstdlib>

namespace pcs::fuzzing {
namespace {

using platform::SocketHandle;

// The body length a request head announces, or 0.
size_t AnnouncedLength(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr char kName[] = "\r\ncontent-length:";
  const size_t at = lower.find(kName);
  if (at == std::string::npos) return 0;
  const long long value = std::atoll(head.c_str() + at + sizeof kName - 1);
  return value > 0 ? static_cast<size_t>(value) : 0;
}

// Reads the whole request, so that the close after the reply is a plain end
// of data and not a reset that could cut off the reply.
void ReadRequest(SocketHandle session) {
  std::string bytes;
  size_t wanted = std::string::npos;
  char buffer[4096];
  while (wanted == std::string::npos || bytes.size() < wanted) {
    const int32_t received = platform::SocketReceive(session, buffer, sizeof buffer);
    if (received <= 0) return;
    bytes.append(buffer, static_cast<size_t>(received));
    if (wanted == std::string::npos) {
      const size_t end = bytes.find("\r\n\r\n");
      // With the blank line found at offset 60 and a Content-Length of 5, wanted is 60 + 4 + 5 =
      // 69 bytes.
      if (end != std::string::npos) wanted = end + 4 + AnnouncedLength(bytes.substr(0, end + 2));
    }
  }
}

void SendWhole(SocketHandle session, const std::string& bytes) {
  const char* next = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const int32_t sent = platform::SocketSend(session, next, static_cast<uint32_t>(left));
    if (sent <= 0) return;
    next += sent;
    left -= static_cast<size_t>(sent);
  }
}

}  // namespace

ReplyPeer::ReplyPeer()
    : listener_(platform::SocketEndpointNew()), session_(platform::SocketEndpointNew()) {
  // An early return leaves the port 0 and the thread unstarted, hence the joinable test in the
  // destructor.
  if (session_ == nullptr || !platform::SocketOpen(listener_) ||
      !platform::SocketListen(listener_, platform::kLoopbackAddress, 0, 16)) {
    return;
  }
  port_ = platform::SocketLocalPort(listener_);
  worker_ = std::thread([this] { Serve(); });
}

ReplyPeer::~ReplyPeer() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  // The worker may be blocked on either socket, so both are closed before the join; it uses both
  // endpoints until it ends, so they are freed only after it.
  platform::SocketClose(listener_);
  platform::SocketClose(session_);
  if (worker_.joinable()) worker_.join();
  platform::SocketEndpointFree(session_);
  platform::SocketEndpointFree(listener_);
}

void ReplyPeer::SetReply(std::string reply) {
  std::lock_guard<std::mutex> guard(lock_);
  reply_ = std::move(reply);
  ++offered_;
}

bool ReplyPeer::WaitServed(int limitMs) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(limitMs),
                           [&] { return served_ == offered_; });
}

void ReplyPeer::Serve() {
  for (;;) {
    if (!platform::SocketAccept(listener_, session_)) return;
    std::string reply;
    uint64_t offer = 0;
    {
      // A stop that came while the connection was being taken may have found
      // no session to close.
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) return;
      reply = reply_;
      offer = offered_;
    }
    ReadRequest(session_);
    SendWhole(session_, reply);
    platform::SocketClose(session_);
    {
      std::lock_guard<std::mutex> guard(lock_);
      // The count copied with the reply, not the current one: if SetReply moved offered_ from 1 to
      // 2 meanwhile, served_ becomes 1 and WaitServed goes on waiting.
      served_ = offer;
    }
    changed_.notify_all();
  }
}

}  // namespace pcs::fuzzing

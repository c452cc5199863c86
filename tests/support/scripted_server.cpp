/*
 * Runs a small HTTP server for tests on a worker thread that the constructor starts only once the
 * listener is up. The worker takes one connection at a time, reads and records its request, plays
 * the reply and closes the session before it accepts the next. Requests, the count of finished
 * sessions and the stop flag are shared with the test's thread under one mutex. The destructor
 * sets the flag, closes the sockets to wake the worker, joins it, and frees the handles last. The
 * other constructor starts no worker and only fills a listener's queue.
 */
#include "tests/support/scripted_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

namespace pcs::testing {
namespace {

using platform::SocketHandle;

constexpr int32_t kFillerConnectMs = 300;
constexpr int kMostFillers = 16;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The Content-Length the head announces, or 0.
size_t AnnouncedLength(const std::string& head) {
  // Lowering keeps every byte at its place, so an offset found in the copy also holds in head. The
  // leading line break ties the match to the start of a line, and 17 is the length of the whole
  // search text.
  const std::string lower = Lower(head);
  const size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  long long value = std::atoll(head.c_str() + at + 17);
  return value > 0 ? static_cast<size_t>(value) : 0;
}

bool SendWhole(SocketHandle session, const char* data, size_t length) {
  // One send may take only part of the data, so the rest is offered again until nothing is left.
  while (length > 0) {
    int32_t sent = platform::SocketSend(session, data, static_cast<uint32_t>(length));
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

std::string Head200(size_t length) {
  return "HTTP/1.0 200 OK\r\nServer: PCS/1.00\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

ScriptedServer::ScriptedServer(ReplyScript script, ListenAt at)
    : script_(std::move(script)),
      listener_(platform::SocketEndpointNew()),
      session_(platform::SocketEndpointNew()) {
  if (!platform::SocketOpen(listener_, 0, at.address.family) ||
      !platform::SocketListenAddress(listener_, at.address, at.port, 16)) {
    return;
  }
  // Set before the worker starts and not changed afterwards, so Port() needs no lock.
  port_ = platform::SocketLocalPort(listener_);
  worker_ = std::thread([this] { Serve(); });
}

ScriptedServer::ScriptedServer(NeverAccepting, ListenAt at)
    : listener_(platform::SocketEndpointNew()) {
  if (!platform::SocketOpen(listener_, 0, at.address.family) ||
      !platform::SocketListenAddress(listener_, at.address, at.port, 0)) {
    return;
  }
  port_ = platform::SocketLocalPort(listener_);
  // Connections that complete fill the accept queue; once one stays pending,
  // the queue is full and every later connect waits for good.
  for (int i = 0; i < kMostFillers; ++i) {
    SocketHandle filler = platform::SocketEndpointNew();
    // Stored before it connects, so the destructor frees it however the attempt ends.
    fillers_.push_back(filler);
    platform::SocketOpen(filler, 0, at.address.family);
    platform::SocketSetNonBlocking(filler, 1);
    if (platform::SocketConnectAddress(filler, at.address, port_) == 1) continue;
    if (platform::SocketWaitConnected(filler, kFillerConnectMs) != 1) break;
  }
}

ScriptedServer::~ScriptedServer() {
  {
    // The flag goes up before the sockets close, so a worker woken by the close finds it set. The
    // handles are freed only after the join, because the worker uses them until then.
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  platform::SocketClose(listener_);
  platform::SocketClose(session_);
  if (worker_.joinable()) worker_.join();
  for (SocketHandle filler : fillers_) platform::SocketEndpointFree(filler);
  platform::SocketEndpointFree(session_);
  platform::SocketEndpointFree(listener_);
}

std::vector<std::string> ScriptedServer::Requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

bool ScriptedServer::WaitForSessions(size_t count, int limitMs) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(limitMs),
                           [&] { return sessionsDone_ >= count; });
}

void ScriptedServer::Serve() {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) return;
    }
    if (!platform::SocketAccept(listener_, session_)) return;
    {
      // A stop that came while the connection was being taken may have found
      // no session to close.
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) return;
    }
    ServeOne(session_);
    platform::SocketClose(session_);
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Counted after the close, so a caller of WaitForSessions knows that the connection has
      // ended.
      ++sessionsDone_;
    }
    changed_.notify_all();
  }
}

void ScriptedServer::ServeOne(SocketHandle session) {
  std::string request = ReadRequest(session);
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Recorded before the reply goes out, so a client that has its reply finds its request in
    // Requests().
    requests_.push_back(request);
  }
  if (!SendReply(session) || !script_.holdOpen) return;
  char sink[4096];
  while (platform::SocketReceive(session, sink, sizeof sink) > 0) {
  }
}

std::string ScriptedServer::ReadRequest(SocketHandle session) {
  std::string bytes;
  size_t wanted = std::string::npos;
  char buffer[4096];
  while (wanted == std::string::npos || bytes.size() < wanted) {
    const size_t room = wanted == std::string::npos
                            ? sizeof buffer
                            : std::min(sizeof buffer, wanted - bytes.size());
    int32_t received = platform::SocketReceive(session, buffer, static_cast<uint32_t>(room));
    if (received <= 0) break;
    bytes.append(buffer, static_cast<size_t>(received));
    if (wanted == std::string::npos) {
      const size_t end = bytes.find("\r\n\r\n");
      // With the empty line at offset 100 and a Content-Length of 20, wanted becomes 124.
      if (end != std::string::npos) wanted = end + 4 + AnnouncedLength(bytes.substr(0, end + 2));
    }
  }
  return bytes;
}

bool ScriptedServer::SendReply(SocketHandle session) {
  const size_t end = std::min(script_.closeAt, script_.reply.size());
  size_t offset = 0;
  size_t nextPause = 0;
  for (;;) {
    // Pauses come before the end check, so one placed exactly at the end delays the close. For a
    // reply of 10 bytes, pieces of 4 and a pause at 6, the sends are 0-4, 4-6, the pause, then
    // 6-10.
    while (nextPause < script_.pauses.size() && script_.pauses[nextPause].offset <= offset) {
      if (!PauseFor(session, script_.pauses[nextPause++].ms)) return false;
    }
    if (offset >= end) break;
    size_t stop = end;
    if (nextPause < script_.pauses.size()) stop = std::min(stop, script_.pauses[nextPause].offset);
    if (script_.pieceSize > 0) stop = std::min(stop, offset + script_.pieceSize);
    if (!SendWhole(session, script_.reply.data() + offset, stop - offset)) return false;
    offset = stop;
  }
  // False for a reply cut short by closeAt, so ServeOne then closes at once even if holdOpen is
  // set.
  return end == script_.reply.size();
}

// The client has sent all it will send, so anything it does during a pause is
// a close, which ends the script as a stop does.
bool ScriptedServer::PauseFor(SocketHandle session, int ms) {
  return platform::SocketWaitReadable(session, ms) == 0;
}

}  // namespace pcs::testing

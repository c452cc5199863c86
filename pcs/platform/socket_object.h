// pcs/platform/socket_object.h
//
// The inside of a SocketHandle, shared by the portable socket.cpp, which
// keeps the endpoint's hold-and-close protocol, and the backends, which act
// on the system socket in it. Nothing outside pcs/platform includes this.
#pragma once

#include <cstdint>
#include <mutex>

namespace pcs::platform {

// A system socket as both systems number them: a descriptor on Linux, a
// SOCKET on Windows; all bits set is none on both.
using SystemSocket = uintptr_t;
inline constexpr SystemSocket kNoSystemSocket = ~SystemSocket{0};

namespace backend {
// What a backend keeps beside the socket of an endpoint, if anything.
struct SocketExtras;
}  // namespace backend

// `socket` is the system socket in the endpoint, kNoSystemSocket for none.
// Every operation holds it as one of `users` while it runs. A close from
// another thread marks it `closing` and shuts it down, which wakes every
// user; the socket itself is released by whoever brings `users` to 0 with
// `closing` set, so its number cannot be handed out again while a user might
// still act on it. Everything here is guarded by `lock`.
struct SocketObject {
  std::mutex lock;
  SystemSocket socket = kNoSystemSocket;
  int users = 0;
  bool closing = false;
  bool blocking = true;         // the mode the owner asked for
  bool connectStarted = false;  // a connect was made on this socket
  backend::SocketExtras* extras = nullptr;
};

// One operation's hold on the socket of an endpoint; it holds nothing when
// the endpoint has no socket or it is being closed.
class SocketUse {
 public:
  explicit SocketUse(SocketObject* endpoint);
  ~SocketUse();
  SocketUse(const SocketUse&) = delete;
  SocketUse& operator=(const SocketUse&) = delete;

  bool Held() const { return socket_ != kNoSystemSocket; }
  SystemSocket Socket() const { return socket_; }
  // The owner's mode when the use began.
  bool Blocking() const { return blocking_; }
  SocketObject* Endpoint() const { return endpoint_; }
  // True once another thread has closed the socket while this use runs.
  bool ClosedMeanwhile() const;

 private:
  SocketObject* endpoint_;
  SystemSocket socket_ = kNoSystemSocket;
  bool blocking_ = true;
};

}  // namespace pcs::platform

// pcs/env/connection_listener.h
//
// What hears the dial-up watch's reports. Notify is called on the watch's own
// thread while the list that calls it is locked: it must not add to that list,
// and a slow Notify delays the next poll.
#pragma once

#include <cstdint>

namespace pcs {

class ListenerList;

class ConnectionListener {
 public:
  virtual ~ConnectionListener() = default;

  // sender: the list that calls. *state: 1 while a modem connection is up,
  // 0 while none is; valid only during the call. The result is not looked at
  // by the list. This body does nothing and answers 1.
  virtual int32_t Notify(ListenerList* sender, int32_t* state);
};

}  // namespace pcs

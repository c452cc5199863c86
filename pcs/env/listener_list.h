// pcs/env/listener_list.h
//
// The listeners of the dial-up watch, in the order they were added. The list
// does not own them; each must outlive its place in the list. Add and
// NotifyAll may be called from any threads: one lock orders them, and it is
// held while the listeners are called.
#pragma once

#include <cstdint>

#include "pcs/common/ptr_list.h"
#include "pcs/threads/semaphore.h"

namespace pcs {

class ConnectionListener;

class ListenerList {
 public:
  ListenerList();
  ~ListenerList();
  ListenerList(const ListenerList&) = delete;
  ListenerList& operator=(const ListenerList&) = delete;

  // Appends a listener; 0 when it is null, memory ran out or the lock could
  // not be made.
  int Add(ConnectionListener* listener);

  // Calls Notify(this list, state) on every listener, first added first;
  // always 1, whatever the listeners answer.
  int NotifyAll(int32_t* state);

 private:
  PtrList list_;
  Semaphore listLock_;
};

}  // namespace pcs

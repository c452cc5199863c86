#include "pcs/env/listener_list.h"

#include "pcs/env/connection_listener.h"

namespace pcs {
namespace {

// Holds the list's lock for a scope; it is given back on every way out,
// also when a listener throws.
class LockHold {
 public:
  explicit LockHold(Semaphore* lock) : lock_(lock), held_(lock->Wait() == 1) {}
  ~LockHold() {
    if (held_) lock_->Release();
  }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

  bool Held() const { return held_; }

 private:
  Semaphore* lock_;
  bool held_;
};

}  // namespace

ListenerList::ListenerList() { listLock_.Release(); }

ListenerList::~ListenerList() {
  listLock_.Close();
  list_.FreeNodes();
}

int ListenerList::Add(ConnectionListener* listener) {
  if (listener == nullptr) return 0;
  // Without its lock the list could not keep Add and NotifyAll apart; it
  // then stays empty.
  LockHold hold(&listLock_);
  if (!hold.Held()) return 0;
  return list_.Append(listener);
}

int ListenerList::NotifyAll(int32_t* state) {
  LockHold hold(&listLock_);
  if (!hold.Held()) return 1;
  for (PtrListNode* node = list_.First(); node != nullptr; node = node->next) {
    static_cast<ConnectionListener*>(node->payload)->Notify(this, state);
  }
  return 1;
}

}  // namespace pcs

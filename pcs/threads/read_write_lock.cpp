#include "pcs/threads/read_write_lock.h"

#include "pcs/platform/thread.h"

namespace pcs {

ReadWriteLock::ReadWriteLock() {
  guard_.Release();
  exclusive_.Release();
}

ReadWriteLock::ReadWriteLock(int32_t initialCount, int32_t maximumCount)
    : guard_(initialCount, maximumCount), exclusive_(initialCount, maximumCount) {}

ReadWriteLock::~ReadWriteLock() {
  guard_.Close();
  exclusive_.Close();
}

namespace {

// A first reader that is ended while it waits for `exclusive` must not leave
// `guard` taken and itself counted: nobody could read again.
class FirstReaderUndo {
 public:
  FirstReaderUndo(int32_t* readers, Semaphore* guard) : readers_(readers), guard_(guard) {}
  ~FirstReaderUndo() {
    if (readers_ == nullptr) return;
    --*readers_;
    guard_->Release();
  }
  FirstReaderUndo(const FirstReaderUndo&) = delete;
  FirstReaderUndo& operator=(const FirstReaderUndo&) = delete;

  void Keep() { readers_ = nullptr; }

 private:
  int32_t* readers_;
  Semaphore* guard_;
};

}  // namespace

int ReadWriteLock::ReadLock() {
  guard_.Wait();
  // The first reader takes `exclusive` while still holding `guard`, so later
  // readers queue on `guard` until the readers as a whole own the lock.
  if (++readers_ == 1) {
    FirstReaderUndo undo(&readers_, &guard_);
    exclusive_.Wait();
    undo.Keep();
  }
  guard_.Release();
  return 1;
}

int ReadWriteLock::ReadUnlock() {
  // Unlocking runs in destructors; it must not be a point where the thread
  // can be ended. Only a wait that blocks can be one, so the deferral (two
  // calls into the C library) is paid only when `guard` is contended.
  if (!guard_.Wait(0)) {
    platform::ThreadEndDeferral deferral;
    guard_.Wait();
  }
  if (--readers_ == 0) exclusive_.Release();
  guard_.Release();
  return 1;
}

int ReadWriteLock::WriteLock() {
  exclusive_.Wait();
  return 1;
}

int ReadWriteLock::WriteUnlock() {
  exclusive_.Release();
  return 1;
}

}  // namespace pcs

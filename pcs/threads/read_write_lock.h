// pcs/threads/read_write_lock.h
//
// A readers-writer lock with readers' preference, built from two semaphores:
// the first reader takes `exclusive` for all readers, the last gives it back.
// A writer can wait without bound while readers keep coming. A thread must not
// take the lock again while it holds it. Every operation answers 1.
#pragma once

#include <cstdint>

#include "pcs/platform/thread.h"
#include "pcs/threads/semaphore.h"

namespace pcs {

class ReadWriteLock {
 public:
  // Both semaphores are made with the default constructor and released once,
  // so the lock starts free.
  ReadWriteLock();
  // Owners that want to choose the counts themselves (initial 1, maximum 1).
  ReadWriteLock(int32_t initialCount, int32_t maximumCount);
  ~ReadWriteLock();
  ReadWriteLock(const ReadWriteLock&) = delete;
  ReadWriteLock& operator=(const ReadWriteLock&) = delete;

  int ReadLock();
  int ReadUnlock();
  int WriteLock();
  int WriteUnlock();

  // 1 when both semaphores exist, so that the lock really excludes.
  int Created() const { return guard_.Created() & exclusive_.Created(); }

 private:
  int32_t readers_ = 0;  // changed only while `guard_` is held
  Semaphore guard_;
  Semaphore exclusive_;
};

// The lock held shared, or exclusive, for a scope; given back on every way
// out, also while the thread unwinds because it is being ended.
class ReadHold {
 public:
  explicit ReadHold(ReadWriteLock* lock) : lock_(lock) { lock_->ReadLock(); }
  ~ReadHold() {
    platform::ThreadEndDeferral deferral;
    lock_->ReadUnlock();
  }
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;

 private:
  ReadWriteLock* lock_;
};

class WriteHold {
 public:
  explicit WriteHold(ReadWriteLock* lock) : lock_(lock) { lock_->WriteLock(); }
  ~WriteHold() {
    platform::ThreadEndDeferral deferral;
    lock_->WriteUnlock();
  }
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;

 private:
  ReadWriteLock* lock_;
};

}  // namespace pcs

#include "pcs/threads/read_write_lock.h"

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

int ReadWriteLock::ReadLock() {
  guard_.Wait();
  // The first reader takes `exclusive` while still holding `guard`, so later
  // readers queue on `guard` until the readers as a whole own the lock.
  if (++readers_ == 1) exclusive_.Wait();
  guard_.Release();
  return 1;
}

int ReadWriteLock::ReadUnlock() {
  guard_.Wait();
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

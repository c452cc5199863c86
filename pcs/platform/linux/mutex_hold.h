// pcs/platform/linux/mutex_hold.h
//
// A mutex held for as long as the object lives. A condition wait takes the
// mutex back before a thread that is ended in it unwinds, so the mutex is
// given up on that way out too. Nothing outside pcs/platform/linux includes
// this.
#pragma once

#include <pthread.h>

namespace pcs::platform {

class MutexHold {
 public:
  explicit MutexHold(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
  ~MutexHold() { pthread_mutex_unlock(mutex_); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

}  // namespace pcs::platform

// pcs/threads/semaphore.h
//
// The library's semaphore: every lock is one with maximum count 1, every signal
// one with initial count 0. Each operation answers 1 or 0. A failed creation is
// silent: every later wait and release answers 0 (Created() tells). The owner
// closes it with Close(), or its end does, once no release is under way any
// more; it is never copied. It holds what the system needs in its own memory,
// so making one allocates nothing.
#pragma once

#include <cstdint>

#include "pcs/platform/semaphore.h"

namespace pcs {

class Semaphore {
 public:
  // Initial count 0, maximum 1: a signal taken only after it was released.
  Semaphore();
  Semaphore(int32_t initialCount, int32_t maximumCount);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Closes the handle; nonzero when that succeeded. Later operations answer 0.
  int Close();

  // Waits without a limit; 1 when the count was taken.
  int Wait();
  // Waits at most timeoutMs milliseconds (0 only tests); 1 when taken, 0 on
  // time-out or failure.
  int Wait(uint32_t timeoutMs);

  // Raises the count by one; 0, with nothing changed, at the maximum.
  int Release();

  int Created() const { return handle_ != nullptr ? 1 : 0; }
  int32_t InitialCount() const { return initialCount_; }
  int32_t MaximumCount() const { return maximumCount_; }

 private:
  platform::SemaphoreRoom room_;
  platform::SemaphoreHandle handle_;
  int32_t initialCount_;
  int32_t maximumCount_;
};

}  // namespace pcs

// tests/support/thread_census.h
//
// How many threads the process has, as the kernel counts them, so that a test
// can prove that the threads it started or ended are really gone.
#pragma once

#include "tests/support/wait_until.h"

namespace pcs::testing {

// The "Threads:" line of /proc/self/status; -1 when it cannot be read.
int ProcessThreadCount();

// The count once the runtime's own helper threads (a sanitizer's background
// thread) are up: a throwaway thread is started and joined first. Take a
// test's baseline with this.
int SettledThreadCount();

// Waits until the process has `expected` threads, at most timeoutMs; true
// when it got there. Threads that have ended leave the count a little later.
// Each count asks the system for the whole list, so it looks every 2 ms.
inline bool WaitForThreadCount(int expected, int timeoutMs = 5000) {
  return WaitUntil([expected] { return ProcessThreadCount() == expected; }, timeoutMs, 2000);
}

}  // namespace pcs::testing

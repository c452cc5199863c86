/*
 * Takes SIGINT and SIGTERM synchronously instead of through a handler. BlockStopSignals comes
 * first, before other threads are made, since they inherit the mask; a blocked signal then stays
 * pending until WaitForStopSignal collects it.
 */
#include "pcs/platform/stop_signal.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

namespace pcs::platform {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int BlockStopSignals() {
  const sigset_t set = StopSignals();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 ? 1 : 0;
}

int WaitForStopSignal(int32_t limitMs) {
  const sigset_t set = StopSignals();
  // Fixed once, so that interrupted waits do not extend the limit.
  const int64_t deadline = NowMs() + (limitMs < 0 ? 0 : limitMs);
  for (;;) {
    int taken = -1;
    if (limitMs < 0) {
      taken = sigwaitinfo(&set, nullptr);
    } else {
      const int64_t left = deadline - NowMs();
      if (left < 0) return 0;
      // 1500 ms left becomes 1 s and 500000000 ns; 0 left still collects a signal already pending.
      timespec limit{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
      taken = sigtimedwait(&set, nullptr, &limit);
    }
    if (taken == SIGINT) return kStopInterrupt;
    if (taken == SIGTERM) return kStopTerminate;
    // Another signal, handled elsewhere, only interrupts the wait.
    if (taken < 0 && errno == EINTR) continue;
    // Both a passed limit and a failed wait end here.
    return 0;
  }
}

}  // namespace pcs::platform

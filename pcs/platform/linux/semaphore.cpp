#include "pcs/platform/semaphore.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <new>

#include "pcs/platform/backend.h"
#include "pcs/platform/linux/mutex_hold.h"
#include "pcs/platform/spin_wait.h"
#include "pcs/platform/thread.h"

namespace pcs::platform::backend {
namespace {

// The mutex and condition variable are only touched when a thread has to
// sleep. A wait that cannot take the count at once first spins
// (spin_wait.h), as long as the waits on this semaphore have lately lasted.
struct PosixSemaphore : SemaphoreObject {
  PosixSemaphore(int32_t initial, int32_t max) : SemaphoreObject(initial, max) {}

  WaitHistory waits;
  pthread_mutex_t mutex;
  pthread_cond_t wakeup;
};

PosixSemaphore* Of(SemaphoreObject* s) { return static_cast<PosixSemaphore*>(s); }

static_assert(sizeof(PosixSemaphore) <= kSemaphoreRoomBytes &&
                  alignof(PosixSemaphore) <= alignof(SemaphoreRoom),
              "a semaphore fits in its owner's room");

timespec DeadlineAfter(uint32_t timeoutMs) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long nanos =
      static_cast<long long>(now.tv_nsec) + static_cast<long long>(timeoutMs % 1000u) * 1000000LL;
  timespec deadline{};
  deadline.tv_sec = now.tv_sec + static_cast<time_t>(timeoutMs / 1000u) +
                    static_cast<time_t>(nanos / 1000000000LL);
  deadline.tv_nsec = static_cast<long>(nanos % 1000000000LL);
  return deadline;
}

}  // namespace

SemaphoreObject* SemaphoreMake(int32_t initialCount, int32_t maximumCount, SemaphoreRoom* room) {
  auto* s = new (room->bytes) PosixSemaphore(initialCount, maximumCount);
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  int condResult = pthread_cond_init(&s->wakeup, &attributes);
  pthread_condattr_destroy(&attributes);
  if (condResult != 0) {
    s->~PosixSemaphore();
    return nullptr;
  }
  if (pthread_mutex_init(&s->mutex, nullptr) != 0) {
    pthread_cond_destroy(&s->wakeup);
    s->~PosixSemaphore();
    return nullptr;
  }
  return s;
}

void SemaphoreEnd(SemaphoreObject* semaphore) {
  PosixSemaphore* s = Of(semaphore);
  pthread_cond_destroy(&s->wakeup);
  pthread_mutex_destroy(&s->mutex);
  s->~PosixSemaphore();
}

int SemaphoreSleep(SemaphoreObject* semaphore, uint32_t timeoutMs) {
  PosixSemaphore* s = Of(semaphore);
  const bool forever = timeoutMs == kWaitForever;
  const int64_t start = MonotonicNowNs();
  const int64_t spinLimit =
      forever ? s->waits.SpinLimitNs()
              : std::min(s->waits.SpinLimitNs(), static_cast<int64_t>(timeoutMs) * 1000000);
  const auto countThere = [s] {
    return s->count.load(std::memory_order_relaxed) > 0 && s->TryTake();
  };
  if (SpinUntil(countThere, start, spinLimit)) {
    s->waits.Learn(MonotonicNowNs() - start);
    return 1;
  }
  const timespec deadline = forever ? timespec{} : DeadlineAfter(timeoutMs);
  // A sleeper is counted only under the mutex, so that a release that sees
  // it (SemaphoreWake) waits until it is inside its condition wait.
  MutexHold hold(&s->mutex);
  Sleeping sleeping(s);
  for (;;) {
    if (s->TryTake()) {
      s->waits.Learn(MonotonicNowNs() - start);
      return 1;
    }
    // Both waits are cancellation points; see mutex_hold.h.
    EndableCall call;
    const int waited = forever ? pthread_cond_wait(&s->wakeup, &s->mutex)
                               : pthread_cond_timedwait(&s->wakeup, &s->mutex, &deadline);
    call.Returned();
    if (waited == ETIMEDOUT) {
      s->waits.Learn(static_cast<int64_t>(timeoutMs) * 1000000);
      return s->TryTake() ? 1 : 0;
    }
  }
}

void SemaphoreWake(SemaphoreObject* semaphore) {
  PosixSemaphore* s = Of(semaphore);
  // Once the mutex has been had, every sleeper that saw no count is inside
  // its condition wait. The signal comes after the mutex is free again, so
  // that the woken thread does not at once sleep on the mutex instead;
  // `releasing` keeps the semaphore alive until then.
  pthread_mutex_lock(&s->mutex);
  pthread_mutex_unlock(&s->mutex);
  pthread_cond_signal(&s->wakeup);
}

void SemaphoreYield() { sched_yield(); }

}  // namespace pcs::platform::backend

#include "pcs/platform/semaphore.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>

#include "pcs/platform/spin_wait.h"
#include "pcs/platform/thread.h"

namespace pcs::platform {

// The count lives in an atomic so that an uncontended wait or release is a
// single compare-and-swap; the mutex and condition variable are only touched
// when a thread has to sleep. A releaser looks at `sleepers` after raising the
// count and a sleeper raises `sleepers` before looking at the count (both
// sequentially consistent), so a release can never miss a thread going to sleep.
//
// A wait that cannot take the count at once first spins (spin_wait.h), as
// long as the waits on this semaphore have lately lasted.
struct SemaphoreObject {
  std::atomic<int32_t> count;
  const int32_t maximum;
  std::atomic<int32_t> sleepers{0};
  // Releases under way. A waiter may take the count the moment a release
  // raises it and close the semaphore at once (a reply's token lives in the
  // sender's frame); the close waits until the release has let go of it.
  std::atomic<int32_t> releasing{0};
  WaitHistory waits;
  pthread_mutex_t mutex;
  pthread_cond_t wakeup;

  SemaphoreObject(int32_t initial, int32_t max) : count(initial), maximum(max) {}

  bool TryTake() {
    int32_t current = count.load();
    while (current > 0) {
      if (count.compare_exchange_weak(current, current - 1)) return true;
    }
    return false;
  }
};

namespace {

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

// Leaves the sleeping state on every way out of the wait, including the
// unwinding of a thread that is ended while it sleeps: the condition wait
// takes the mutex back before the thread unwinds.
class SleeperGuard {
 public:
  explicit SleeperGuard(SemaphoreObject* s) : s_(s) {
    pthread_mutex_lock(&s_->mutex);
    s_->sleepers.fetch_add(1);
  }
  ~SleeperGuard() {
    s_->sleepers.fetch_sub(1);
    pthread_mutex_unlock(&s_->mutex);
  }
  SleeperGuard(const SleeperGuard&) = delete;
  SleeperGuard& operator=(const SleeperGuard&) = delete;

 private:
  SemaphoreObject* s_;
};

}  // namespace

SemaphoreHandle SemaphoreCreate(int32_t initialCount, int32_t maximumCount) {
  if (initialCount < 0 || maximumCount < 1 || initialCount > maximumCount) return nullptr;
  auto* s = new (std::nothrow) SemaphoreObject(initialCount, maximumCount);
  if (s == nullptr) return nullptr;
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  int condResult = pthread_cond_init(&s->wakeup, &attributes);
  pthread_condattr_destroy(&attributes);
  if (condResult != 0) {
    delete s;
    return nullptr;
  }
  if (pthread_mutex_init(&s->mutex, nullptr) != 0) {
    pthread_cond_destroy(&s->wakeup);
    delete s;
    return nullptr;
  }
  return s;
}

int SemaphoreWait(SemaphoreHandle s, uint32_t timeoutMs) {
  if (s == nullptr) return 0;
  if (s->TryTake()) return 1;
  if (timeoutMs == 0) return 0;
  // A thread that is being ended, or parks because it was suspended, stops
  // here before it holds anything of the semaphore.
  ThreadBlockingPoint();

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
  SleeperGuard guard(s);
  for (;;) {
    if (s->TryTake()) {
      s->waits.Learn(MonotonicNowNs() - start);
      return 1;
    }
    // Both waits are cancellation points; see SleeperGuard.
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

int SemaphoreRelease(SemaphoreHandle s) {
  if (s == nullptr) return 0;
  s->releasing.fetch_add(1);
  int32_t current = s->count.load();
  do {
    if (current >= s->maximum) {
      s->releasing.fetch_sub(1);
      return 0;
    }
  } while (!s->count.compare_exchange_weak(current, current + 1));
  if (s->sleepers.load() > 0) {
    // Once the mutex has been had, every sleeper that saw no count is inside
    // its condition wait. The signal comes after the mutex is free again, so
    // that the woken thread does not at once sleep on the mutex instead;
    // `releasing` keeps the semaphore alive until then.
    pthread_mutex_lock(&s->mutex);
    pthread_mutex_unlock(&s->mutex);
    pthread_cond_signal(&s->wakeup);
  }
  s->releasing.fetch_sub(1);
  return 1;
}

int SemaphoreClose(SemaphoreHandle s) {
  if (s == nullptr) return 0;
  while (s->releasing.load() != 0) sched_yield();
  pthread_cond_destroy(&s->wakeup);
  pthread_mutex_destroy(&s->mutex);
  delete s;
  return 1;
}

}  // namespace pcs::platform

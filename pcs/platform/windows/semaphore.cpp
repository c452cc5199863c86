#include "pcs/platform/semaphore.h"

#include <windows.h>

#include <atomic>
#include <climits>
#include <new>

#include "pcs/platform/thread.h"
#include "pcs/platform/windows/endable_wait.h"

namespace pcs::platform {

// The count lives in an atomic so that an uncontended wait or release is a
// single compare-and-swap; a kernel semaphore of its own only carries
// wake-ups (made with the semaphore, so that whether one exists never
// depends on who contended when). A releaser looks at `sleepers` after raising the count and a
// sleeper raises `sleepers` before looking at the count (both sequentially consistent), and the
// kernel semaphore keeps a wake-up given before its sleeper waits, so a release can never miss a
// thread going to sleep. A wake-up whose count another thread took first only costs its sleeper one
// more look.
struct SemaphoreObject {
  std::atomic<int32_t> count;
  const int32_t maximum;
  std::atomic<int32_t> sleepers{0};
  // Releases under way. A waiter may take the count the moment a release
  // raises it and close the semaphore at once (a reply's token lives in the
  // sender's frame); the close waits until the release has let go of it.
  std::atomic<int32_t> releasing{0};
  const HANDLE wakeup;

  SemaphoreObject(int32_t initial, int32_t max, HANDLE w)
      : count(initial), maximum(max), wakeup(w) {}

  bool TryTake() {
    int32_t current = count.load();
    while (current > 0) {
      if (count.compare_exchange_weak(current, current - 1)) return true;
    }
    return false;
  }
};

namespace {

// Leaves the sleeping state on every way out of the wait, the unwinding of a
// thread that is ended while it sleeps included.
class Sleeper {
 public:
  explicit Sleeper(SemaphoreObject* s) : s_(s) { s_->sleepers.fetch_add(1); }
  ~Sleeper() { s_->sleepers.fetch_sub(1); }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

 private:
  SemaphoreObject* s_;
};

}  // namespace

SemaphoreHandle SemaphoreCreate(int32_t initialCount, int32_t maximumCount) {
  if (initialCount < 0 || maximumCount < 1 || initialCount > maximumCount) return nullptr;
  HANDLE wakeup = CreateSemaphoreA(nullptr, 0, LONG_MAX, nullptr);
  if (wakeup == nullptr) return nullptr;
  auto* s = new (std::nothrow) SemaphoreObject(initialCount, maximumCount, wakeup);
  if (s == nullptr) CloseHandle(wakeup);
  return s;
}

int SemaphoreWait(SemaphoreHandle s, uint32_t timeoutMs) {
  if (s == nullptr) return 0;
  if (s->TryTake()) return 1;
  if (timeoutMs == 0) return 0;
  // A thread that is being ended, or parks because it was suspended, stops
  // here before it counts as a sleeper.
  ThreadBlockingPoint();

  const bool forever = timeoutMs == kWaitForever;
  const ULONGLONG deadline = forever ? 0 : GetTickCount64() + timeoutMs;
  Sleeper sleeping(s);
  for (;;) {
    if (s->TryTake()) return 1;
    const DWORD left = forever ? INFINITE : MsUntil(deadline);
    if (left == 0) return 0;
    const DWORD waited = EndableWait(&s->wakeup, 1, left);
    if (waited == WAIT_FAILED) return s->TryTake() ? 1 : 0;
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
  if (s->sleepers.load() > 0) ReleaseSemaphore(s->wakeup, 1, nullptr);
  s->releasing.fetch_sub(1);
  return 1;
}

int SemaphoreClose(SemaphoreHandle s) {
  if (s == nullptr) return 0;
  while (s->releasing.load() != 0) SwitchToThread();
  CloseHandle(s->wakeup);
  delete s;
  return 1;
}

}  // namespace pcs::platform

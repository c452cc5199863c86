#include "pcs/platform/semaphore.h"

#include <windows.h>

#include <atomic>
#include <climits>
#include <new>

#include "pcs/platform/thread.h"
#include "pcs/platform/windows/endable_wait.h"

namespace pcs::platform {

// The count lives in an atomic so that an uncontended wait or release is a
// single compare-and-swap and no system object is made at all; a kernel
// semaphore that only carries wake-ups is made when a thread first has to
// sleep. A releaser looks at `sleepers` after raising the count and a sleeper
// raises `sleepers` before looking at the count (both sequentially
// consistent), and the kernel semaphore keeps a wake-up given before its
// sleeper waits, so a release can never miss a thread going to sleep. A
// wake-up whose count another thread took first only costs its sleeper one
// more look.
struct SemaphoreObject {
  std::atomic<int32_t> count;
  const int32_t maximum;
  std::atomic<int32_t> sleepers{0};
  std::atomic<HANDLE> wakeup{nullptr};

  SemaphoreObject(int32_t initial, int32_t max) : count(initial), maximum(max) {}

  bool TryTake() {
    int32_t current = count.load();
    while (current > 0) {
      if (count.compare_exchange_weak(current, current - 1)) return true;
    }
    return false;
  }

  // Null only when the system could not make it.
  HANDLE Wakeup() {
    HANDLE made = wakeup.load();
    if (made != nullptr) return made;
    made = CreateSemaphoreA(nullptr, 0, LONG_MAX, nullptr);
    if (made == nullptr) return nullptr;
    HANDLE expected = nullptr;
    if (!wakeup.compare_exchange_strong(expected, made)) {
      CloseHandle(made);
      return expected;
    }
    return made;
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
  return new (std::nothrow) SemaphoreObject(initialCount, maximumCount);
}

int SemaphoreWait(SemaphoreHandle s, uint32_t timeoutMs) {
  if (s == nullptr) return 0;
  if (s->TryTake()) return 1;
  if (timeoutMs == 0) return 0;
  // A thread that is being ended, or parks because it was suspended, stops
  // here before it counts as a sleeper.
  ThreadBlockingPoint();
  HANDLE wakeup = s->Wakeup();
  if (wakeup == nullptr) return 0;

  const bool forever = timeoutMs == kWaitForever;
  const ULONGLONG deadline = forever ? 0 : GetTickCount64() + timeoutMs;
  Sleeper sleeping(s);
  for (;;) {
    if (s->TryTake()) return 1;
    const DWORD left = forever ? INFINITE : MsUntil(deadline);
    if (left == 0) return 0;
    const DWORD waited = EndableWait(&wakeup, 1, left);
    if (waited == WAIT_FAILED) return s->TryTake() ? 1 : 0;
  }
}

int SemaphoreRelease(SemaphoreHandle s) {
  if (s == nullptr) return 0;
  int32_t current = s->count.load();
  do {
    if (current >= s->maximum) return 0;
  } while (!s->count.compare_exchange_weak(current, current + 1));
  // A sleeper made the wake-up semaphore before it counted itself.
  if (s->sleepers.load() > 0) ReleaseSemaphore(s->wakeup.load(), 1, nullptr);
  return 1;
}

int SemaphoreClose(SemaphoreHandle s) {
  if (s == nullptr) return 0;
  if (HANDLE wakeup = s->wakeup.load()) CloseHandle(wakeup);
  delete s;
  return 1;
}

}  // namespace pcs::platform

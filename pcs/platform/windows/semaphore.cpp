#include "pcs/platform/semaphore.h"

#include <windows.h>

#include <climits>
#include <new>

#include "pcs/platform/backend.h"
#include "pcs/platform/windows/endable_wait.h"

namespace pcs::platform::backend {
namespace {

// A kernel semaphore of its own only carries wake-ups (made with the
// semaphore, so that whether one exists never depends on who contended
// when). It keeps a wake-up given before its sleeper waits, so a release can
// never miss a thread going to sleep; a wake-up whose count another thread
// took first only costs its sleeper one more look.
struct KernelSemaphore : SemaphoreObject {
  KernelSemaphore(int32_t initial, int32_t max, HANDLE w)
      : SemaphoreObject(initial, max), wakeup(w) {}

  const HANDLE wakeup;
};

KernelSemaphore* Of(SemaphoreObject* s) { return static_cast<KernelSemaphore*>(s); }

static_assert(sizeof(KernelSemaphore) <= kSemaphoreRoomBytes &&
                  alignof(KernelSemaphore) <= alignof(SemaphoreRoom),
              "a semaphore fits in its owner's room");

}  // namespace

SemaphoreObject* SemaphoreMake(int32_t initialCount, int32_t maximumCount, SemaphoreRoom* room) {
  HANDLE wakeup = CreateSemaphoreA(nullptr, 0, LONG_MAX, nullptr);
  if (wakeup == nullptr) return nullptr;
  return new (room->bytes) KernelSemaphore(initialCount, maximumCount, wakeup);
}

void SemaphoreEnd(SemaphoreObject* semaphore) {
  KernelSemaphore* s = Of(semaphore);
  CloseHandle(s->wakeup);
  s->~KernelSemaphore();
}

int SemaphoreSleep(SemaphoreObject* semaphore, uint32_t timeoutMs) {
  KernelSemaphore* s = Of(semaphore);
  const bool forever = timeoutMs == kWaitForever;
  const ULONGLONG deadline = forever ? 0 : GetTickCount64() + timeoutMs;
  Sleeping sleeping(s);
  for (;;) {
    if (s->TryTake()) return 1;
    const DWORD left = forever ? INFINITE : MsUntil(deadline);
    if (left == 0) return 0;
    const DWORD waited = EndableWait(&s->wakeup, 1, left);
    if (waited == WAIT_FAILED) return s->TryTake() ? 1 : 0;
  }
}

void SemaphoreWake(SemaphoreObject* semaphore) {
  ReleaseSemaphore(Of(semaphore)->wakeup, 1, nullptr);
}

void SemaphoreYield() { SwitchToThread(); }

}  // namespace pcs::platform::backend

#include "pcs/threads/semaphore.h"

namespace pcs {

Semaphore::Semaphore() : Semaphore(0, 1) {}

Semaphore::Semaphore(int32_t initialCount, int32_t maximumCount)
    : handle_(platform::SemaphoreCreateIn(&room_, initialCount, maximumCount)),
      initialCount_(initialCount),
      maximumCount_(maximumCount) {}

// A thread that released it may still be on its way out of the release,
// while the waiter it let go already ends the semaphore (a signal on the
// waiter's stack, say); the close waits for it.
Semaphore::~Semaphore() {
  if (handle_ != nullptr) Close();
}

int Semaphore::Close() {
  int result = platform::SemaphoreClose(handle_);
  // Cleared even when the close failed, so Created() answers 0 from here on.
  handle_ = nullptr;
  return result;
}

int Semaphore::Wait() { return platform::SemaphoreWait(handle_, platform::kWaitForever); }

int Semaphore::Wait(uint32_t timeoutMs) { return platform::SemaphoreWait(handle_, timeoutMs); }

int Semaphore::Release() { return platform::SemaphoreRelease(handle_); }

}  // namespace pcs

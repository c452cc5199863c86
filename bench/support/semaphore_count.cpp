#include "bench/support/semaphore_count.h"

#include <atomic>

#include "pcs/threads/semaphore.h"

namespace pcs::bench {
namespace {

std::atomic<bool> counting{false};
std::atomic<uint64_t> operations{0};

inline void Note() {
  if (counting.load(std::memory_order_relaxed)) operations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void CountSemaphoreOperations(bool on) { counting.store(on); }
uint64_t SemaphoreOperationsCounted() { return operations.load(); }

}  // namespace pcs::bench

// The wrapped operations, by their linker names: pcs::Semaphore::Wait(),
// pcs::Semaphore::Wait(uint32_t) and pcs::Semaphore::Release(). A member
// function takes its object as its first argument.
extern "C" {
int __real__ZN3pcs9Semaphore4WaitEv(pcs::Semaphore* self);
int __real__ZN3pcs9Semaphore4WaitEj(pcs::Semaphore* self, uint32_t timeoutMs);
int __real__ZN3pcs9Semaphore7ReleaseEv(pcs::Semaphore* self);

int __wrap__ZN3pcs9Semaphore4WaitEv(pcs::Semaphore* self) {
  pcs::bench::Note();
  return __real__ZN3pcs9Semaphore4WaitEv(self);
}

int __wrap__ZN3pcs9Semaphore4WaitEj(pcs::Semaphore* self, uint32_t timeoutMs) {
  pcs::bench::Note();
  return __real__ZN3pcs9Semaphore4WaitEj(self, timeoutMs);
}

int __wrap__ZN3pcs9Semaphore7ReleaseEv(pcs::Semaphore* self) {
  pcs::bench::Note();
  return __real__ZN3pcs9Semaphore7ReleaseEv(self);
}
}

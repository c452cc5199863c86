#include "pcs/common/allocation.h"

#include <atomic>

namespace pcs {
namespace {

thread_local long allocationsBeforeFailure = -1;

// Set once any thread has asked for a failure, so that a process in which no
// test does so never touches the thread-local counter.
std::atomic<bool> injectionUsed{false};

}  // namespace

int AllocationShouldFail() {
  if (!injectionUsed.load(std::memory_order_relaxed)) return 0;
  if (allocationsBeforeFailure < 0) return 0;
  return allocationsBeforeFailure-- == 0 ? 1 : 0;
}

void FailAllocationAfter(long skip) {
  if (skip >= 0) injectionUsed.store(true, std::memory_order_relaxed);
  allocationsBeforeFailure = skip < 0 ? -1 : skip;
}

int AllocationFailurePending() { return allocationsBeforeFailure >= 0 ? 1 : 0; }

}  // namespace pcs

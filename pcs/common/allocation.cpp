#include "pcs/common/allocation.h"

namespace pcs {
namespace {

thread_local long allocationsBeforeFailure = -1;

}  // namespace

bool AllocationShouldFail() {
  if (allocationsBeforeFailure < 0) return false;
  return allocationsBeforeFailure-- == 0;
}

void FailAllocationAfter(long skip) { allocationsBeforeFailure = skip < 0 ? -1 : skip; }

}  // namespace pcs

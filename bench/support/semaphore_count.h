// bench/support/semaphore_count.h
//
// Counts the library's semaphore operations (every Wait and Release of a
// pcs::Semaphore, whoever makes it) while counting is on, without touching the
// library: the benchmark that links this file wraps the three operations at
// link time (LINKER:--wrap, see bench/CMakeLists.txt), and the wrappers count
// before they pass the call on.
#pragma once

#include <cstdint>

namespace pcs::bench {

void CountSemaphoreOperations(bool on);
uint64_t SemaphoreOperationsCounted();

}  // namespace pcs::bench

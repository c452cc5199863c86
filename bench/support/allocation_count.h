// bench/support/allocation_count.h
//
// Counts the heap allocations of the whole process (malloc and everything
// built on it: operator new, the C library's and libcurl's own) while
// counting is on. Linking this file replaces the process's malloc family with
// thin wrappers around the C library's; with counting off they add one
// relaxed load each. Linux with glibc only.
#pragma once

#include <cstdint>

namespace pcs::bench {

void CountAllocations(bool on);
uint64_t AllocationsCounted();

}  // namespace pcs::bench

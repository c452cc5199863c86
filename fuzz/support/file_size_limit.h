// fuzz/support/file_size_limit.h
//
// A ceiling on the size of any file the process makes or grows. Fuzzed replies
// announce bodies of up to 2 GiB, and spool files reserve all of their disk
// space when sized; under the ceiling such a sizing fails at once, as on a full
// disk, instead of costing a real allocation on every run.
#pragma once

#include <cstdint>

namespace pcs::fuzzing {

// From now on a file may not grow beyond `bytes`: a sizing or write past it
// fails with an error instead of raising a signal. 1 when the ceiling is set.
int LimitFileSize(uint64_t bytes);

}  // namespace pcs::fuzzing

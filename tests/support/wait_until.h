// tests/support/wait_until.h
//
// Polls a condition that another thread will make true, so that a test waits
// for an event instead of sleeping for a guessed time.
#pragma once

#include <functional>

namespace pcs::testing {

// True as soon as condition() is, looked at every pollUs microseconds; false
// when timeoutMs passed first.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 5000, int pollUs = 500);

}  // namespace pcs::testing

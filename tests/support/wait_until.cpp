#include "tests/support/wait_until.h"

#include <chrono>
#include <thread>

namespace pcs::testing {

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs, int pollUs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(pollUs));
  }
}

}  // namespace pcs::testing

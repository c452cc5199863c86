/*
 * Limits spinning in two ways: a process-wide count caps how many threads spin at once, and each
 * WaitHistory turns past waits into a time limit. Learn updates the averages that SpinLimitNs
 * reads.
 */
#include "pcs/platform/spin_wait.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace pcs::platform {
namespace {

std::atomic<int32_t> spinners{0};

int32_t MostSpinners() {
  static const int32_t most = [] {
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    // 16 processors allow 4 spinners; fewer than 8, or a failed sysconf, allow one.
    return processors >= 8 ? static_cast<int32_t>(processors / 4) : 1;
  }();
  return most;
}

}  // namespace

int64_t MonotonicNowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

int64_t WaitHistory::SpinLimitNs() const {
  if (shortShare_.load(std::memory_order_relaxed) < kWhole / 4) return kSpinLeastNs;
  return std::min(mostNs_, 2 * shortMeanNs_.load(std::memory_order_relaxed) + kSpinLeastNs);
}

void WaitHistory::Learn(int64_t waitedNs) {
  const bool isShort = waitedNs <= mostNs_;
  const int64_t share = shortShare_.load(std::memory_order_relaxed);
  shortShare_.store(share + ((isShort ? kWhole : 0) - share) / 8, std::memory_order_relaxed);
  // A long wait lowers only the share; kept out of the mean, it cannot stretch the limit.
  if (!isShort) return;
  const int64_t mean = shortMeanNs_.load(std::memory_order_relaxed);
  shortMeanNs_.store(mean + (waitedNs - mean) / 4, std::memory_order_relaxed);
}

namespace spin_detail {

bool Enter() {
  // The count before this thread decides; a refused thread takes itself off again and must not
  // call Leave.
  if (spinners.fetch_add(1, std::memory_order_relaxed) < MostSpinners()) return true;
  spinners.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void Leave() { spinners.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace spin_detail
}  // namespace pcs::platform

// pcs/platform/spin_wait.h
//
// Spinning before a thread goes to sleep, for the waits on this layer's Linux
// semaphores (semaphore.cpp); nothing above the layer uses it.
//
// Putting a thread to sleep and waking it again costs tens of microseconds
// on a virtual machine, far more than most waits for a lock, for a quick
// answer or for the next request of a busy service last. A wait that cannot
// go on at once therefore first spins, while waits of its kind have lately
// been short; kinds whose waits are long spin only briefly, enough for a
// lock to be handed over. Spinning never blocks and is no point at which a
// thread can be ended; it is bounded (see WaitHistory).
#pragma once

#include <atomic>
#include <cstdint>

namespace pcs::platform {

inline constexpr int64_t kSpinLeastNs = 2000;
inline constexpr int64_t kSpinMostNs = 50000;

int64_t MonotonicNowNs();

// How the waits of one kind went lately, and the spin it makes for the next
// one. A wait that ended within mostNs is a short one. While at least a
// quarter of the recent waits were short, a wait spins for twice the mean of
// the short ones and a little, up to mostNs; otherwise only kSpinLeastNs.
// Running means, so that one long wait weighs no more than one short one.
// Racing updates may lose one another; it is an estimate.
class WaitHistory {
 public:
  explicit WaitHistory(int64_t mostNs = kSpinMostNs)
      : mostNs_(mostNs), shortShare_(kWhole / 2), shortMeanNs_(mostNs / 4) {}
  WaitHistory(const WaitHistory&) = delete;
  WaitHistory& operator=(const WaitHistory&) = delete;

  int64_t SpinLimitNs() const;
  // A wait that lasted waitedNs (counted up to a millisecond).
  void Learn(int64_t waitedNs);

 private:
  static constexpr int64_t kWhole = 1 << 16;  // a share of 1

  const int64_t mostNs_;
  std::atomic<int64_t> shortShare_;
  std::atomic<int64_t> shortMeanNs_;
};

// Calls ready() until it answers true (then true) or until limitNs after
// startNs (then false). A counted spin gives up at once (false) when a
// quarter of the processors already spin, so that spinners never take the
// machine from the threads they wait for; an uncounted one is for a caller
// that makes sure by itself that few spin.
template <class Ready>
bool SpinUntil(Ready ready, int64_t startNs, int64_t limitNs, bool counted = true);

namespace spin_detail {
bool Enter();
void Leave();

inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace spin_detail

template <class Ready>
bool SpinUntil(Ready ready, int64_t startNs, int64_t limitNs, bool counted) {
  if (counted && !spin_detail::Enter()) return false;
  bool done = false;
  for (uint32_t round = 1;; ++round) {
    if (ready()) {
      done = true;
      break;
    }
    spin_detail::Relax();
    if (round % 16 == 0 && MonotonicNowNs() - startNs >= limitNs) break;
  }
  if (counted) spin_detail::Leave();
  return done;
}

}  // namespace pcs::platform

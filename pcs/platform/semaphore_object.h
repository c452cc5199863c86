// pcs/platform/semaphore_object.h
//
// The count of a semaphore, shared by the portable semaphore.cpp, which takes
// and gives counts, and the backends, which put waiters to sleep and wake
// them. Nothing outside pcs/platform includes this.
#pragma once

#include <atomic>
#include <cstdint>

#include "pcs/platform/semaphore.h"

namespace pcs::platform {

// The count lives in an atomic so that an uncontended wait or release is a
// single compare-and-swap; the system is only asked when a thread has to
// sleep. A releaser looks at `sleepers` after raising the count and a sleeper
// raises `sleepers` before looking at the count (both sequentially
// consistent), so a release can never miss a thread going to sleep. Each
// backend makes the object as a type of its own derived from this one.
struct SemaphoreObject {
  SemaphoreObject(int32_t initial, int32_t max) : count(initial), maximum(max) {}

  bool TryTake() {
    int32_t current = count.load();
    while (current > 0) {
      if (count.compare_exchange_weak(current, current - 1)) return true;
    }
    return false;
  }

  std::atomic<int32_t> count;
  const int32_t maximum;
  std::atomic<int32_t> sleepers{0};
  // Releases under way. A waiter may take the count the moment a release
  // raises it and close the semaphore at once (a reply's token lives in the
  // sender's frame); the close waits until the release has let go of it.
  std::atomic<int32_t> releasing{0};
  // The room SemaphoreCreate allocated for it, given back by the close; null
  // when it lives in its owner's room (SemaphoreCreateIn).
  SemaphoreRoom* ownRoom = nullptr;
};

// Counts the calling thread among a semaphore's sleepers for as long as it
// lives: on every way out of a sleep, the unwinding of a thread that is ended
// while it sleeps included.
class Sleeping {
 public:
  explicit Sleeping(SemaphoreObject* s) : s_(s) { s_->sleepers.fetch_add(1); }
  ~Sleeping() { s_->sleepers.fetch_sub(1); }
  Sleeping(const Sleeping&) = delete;
  Sleeping& operator=(const Sleeping&) = delete;

 private:
  SemaphoreObject* s_;
};

}  // namespace pcs::platform

#include "pcs/platform/semaphore.h"

#include <new>

#include "pcs/platform/backend.h"
#include "pcs/platform/semaphore_object.h"
#include "pcs/platform/thread.h"

namespace pcs::platform {

SemaphoreHandle SemaphoreCreate(int32_t initialCount, int32_t maximumCount) {
  if (initialCount < 0 || maximumCount < 1 || initialCount > maximumCount) return nullptr;
  auto* room = new (std::nothrow) SemaphoreRoom;
  if (room == nullptr) return nullptr;
  SemaphoreObject* s = backend::SemaphoreMake(initialCount, maximumCount, room);
  if (s == nullptr) {
    delete room;
    return nullptr;
  }
  s->ownRoom = room;
  return s;
}

SemaphoreHandle SemaphoreCreateIn(SemaphoreRoom* room, int32_t initialCount, int32_t maximumCount) {
  if (room == nullptr) return nullptr;
  if (initialCount < 0 || maximumCount < 1 || initialCount > maximumCount) return nullptr;
  return backend::SemaphoreMake(initialCount, maximumCount, room);
}

int SemaphoreWait(SemaphoreHandle s, uint32_t timeoutMs) {
  if (s == nullptr) return 0;
  if (s->TryTake()) return 1;
  if (timeoutMs == 0) return 0;
  // A thread that is being ended, or parks because it was suspended, stops
  // here before it holds anything of the semaphore.
  ThreadBlockingPoint();
  return backend::SemaphoreSleep(s, timeoutMs);
}

int SemaphoreRelease(SemaphoreHandle s) {
  if (s == nullptr) return 0;
  s->releasing.fetch_add(1);
  int32_t current = s->count.load();
  do {
    if (current >= s->maximum) {
      s->releasing.fetch_sub(1);
      return 0;
    }
  } while (!s->count.compare_exchange_weak(current, current + 1));
  if (s->sleepers.load() > 0) backend::SemaphoreWake(s);
  s->releasing.fetch_sub(1);
  return 1;
}

int SemaphoreClose(SemaphoreHandle s) {
  if (s == nullptr) return 0;
  while (s->releasing.load() != 0) backend::SemaphoreYield();
  SemaphoreRoom* const room = s->ownRoom;
  backend::SemaphoreEnd(s);
  delete room;
  return 1;
}

}  // namespace pcs::platform

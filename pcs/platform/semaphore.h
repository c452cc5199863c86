// pcs/platform/semaphore.h
//
// A counting semaphore with an initial and a maximum count, the one blocking
// primitive every lock and signal of the library is built on. A release at the
// maximum fails and changes nothing. Every wait is a point at which the thread
// may be ended (see thread.h): the wait gives up the semaphore's own state as it
// unwinds, so ending a waiting thread leaves the semaphore usable by the rest.
// A wait that cannot take a count at once may spin for a while (at most 50
// microseconds, as recent waits on the same semaphore suggest) before it
// sleeps; a release to a spinning waiter wakes nobody. Counts are taken in
// no particular order of the waiters.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pcs::platform {

struct SemaphoreObject;
using SemaphoreHandle = SemaphoreObject*;

// Room for one semaphore inside the memory of its owner, so that making it
// (SemaphoreCreateIn) needs no allocation of its own.
#if defined(_WIN32)
inline constexpr size_t kSemaphoreRoomBytes = 32;
#else
inline constexpr size_t kSemaphoreRoomBytes = 160;
#endif
struct SemaphoreRoom {
  alignas(8) unsigned char bytes[kSemaphoreRoomBytes];
};

// A time-out that never expires.
inline constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

// A new semaphore, or null when the counts are invalid (initial below 0,
// maximum below 1, initial above maximum) or memory ran out.
SemaphoreHandle SemaphoreCreate(int32_t initialCount, int32_t maximumCount);
// The same, made in *room, which must last until SemaphoreClose has returned;
// null also when the system refused.
SemaphoreHandle SemaphoreCreateIn(SemaphoreRoom* room, int32_t initialCount, int32_t maximumCount);

// Takes one count, waiting at most timeoutMs milliseconds (kWaitForever: no
// limit; 0: only tests). 1 when a count was taken; 0 on time-out or a null handle.
int SemaphoreWait(SemaphoreHandle semaphore, uint32_t timeoutMs);

// Adds one count and wakes one waiter. 0, with nothing changed, at the maximum
// or on a null handle.
int SemaphoreRelease(SemaphoreHandle semaphore);

// Frees the semaphore (one made in a room leaves the room to its owner) once
// no release is under way any more. No thread may wait on it any more. 0 on a
// null handle.
int SemaphoreClose(SemaphoreHandle semaphore);

}  // namespace pcs::platform

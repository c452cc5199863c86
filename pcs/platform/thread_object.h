// pcs/platform/thread_object.h
//
// What both backends keep of a thread, shared by the portable thread.cpp,
// which hands threads out, counts their handles and marks them, and the
// backends, which make, start, park and end them. Each backend makes the
// object as a type of its own derived from this one. Nothing outside
// pcs/platform includes this.
#pragma once

#include <atomic>
#include <cstdint>

#include "pcs/platform/thread.h"

namespace pcs::platform {

// `references` counts the handles plus the system thread while it runs the
// object; the last one out frees it (ThreadUnreference). Everything else that
// changes after creation is guarded by the object's lock (ThreadHold), and
// every change of `start` lets the thread go on (backend::ThreadLetGo);
// `start` is also read without the lock by a thread that waits on it, and
// `suspended` and `ending` by the thread itself.
struct ThreadObject {
  // kIdle: a kernel thread that waits for another thread to carry, where the
  // backend reuses kernel threads.
  enum class Start { kHeld, kRun, kNever, kIdle };

  ThreadObject(ThreadEntry e, void* a, bool isPseudo) : entry(e), argument(a), pseudo(isPseudo) {}

  ThreadEntry entry;  // set before the object is handed out, then not while it is
  void* argument;
  const bool pseudo;
  std::atomic<int32_t> references{2};
  uint32_t id = 0;
  int32_t handles = 1;
  std::atomic<Start> start{Start::kHeld};
  bool ended = false;
  std::atomic<bool> suspended{false};
  std::atomic<bool> ending{false};
};

// The object's lock, held for as long as the guard lives.
class ThreadHold {
 public:
  explicit ThreadHold(ThreadObject* t);
  ~ThreadHold();
  ThreadHold(const ThreadHold&) = delete;
  ThreadHold& operator=(const ThreadHold&) = delete;

 private:
  ThreadObject* t_;
};

// Gives one reference up; the last frees the object.
void ThreadUnreference(ThreadObject* t);

// How a started thread's entry came back, kept by the backend's thread start.
// Tell gives the id and the exit code to the sink of SetThreadEndSink when the
// entry returned; a thread that was ended tells nothing.
class ThreadExit {
 public:
  void Returned(uint32_t exitCode) {
    returned_ = true;
    exitCode_ = exitCode;
  }
  uint32_t ExitCode() const { return exitCode_; }
  void Tell(uint32_t id) const;

 private:
  bool returned_ = false;
  uint32_t exitCode_ = 0;
};

}  // namespace pcs::platform

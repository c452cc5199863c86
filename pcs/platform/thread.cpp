#include "pcs/platform/thread.h"

#include "pcs/platform/backend.h"
#include "pcs/platform/thread_object.h"

namespace pcs::platform {
namespace {

std::atomic<ThreadEndSink> endSink{nullptr};

}  // namespace

ThreadHold::ThreadHold(ThreadObject* t) : t_(t) { backend::ThreadLock(t_); }

ThreadHold::~ThreadHold() { backend::ThreadUnlock(t_); }

void ThreadUnreference(ThreadObject* t) {
  if (t->references.fetch_sub(1) == 1) backend::ThreadFree(t);
}

void ThreadExit::Tell(uint32_t id) const {
  if (!returned_) return;
  if (ThreadEndSink sink = endSink.load()) sink(id, exitCode_);
}

ThreadHandle ThreadCreateHeld(ThreadEntry entry, void* argument, uint32_t* id) {
  if (entry == nullptr || id == nullptr) return nullptr;
  return backend::ThreadMake(entry, argument, id);
}

ThreadHandle CurrentThreadPseudoHandle() {
  // Never locked, started or ended: every operation turns it away first.
  static ThreadObject pseudo(nullptr, nullptr, true);
  return &pseudo;
}

int ThreadResume(ThreadHandle t) {
  if (t == nullptr || t->pseudo) return 0;
  {
    ThreadHold hold(t);
    if (t->start != ThreadObject::Start::kHeld || t->suspended.load()) return 0;
    t->start = ThreadObject::Start::kRun;
    // Once started, the thread may end and its last handle go before the
    // thread is let go: a reference of the call's own keeps the object. A
    // reference needs no lock, where a handle of the caller's would be taken
    // and given back under the lock that the woken thread wants at once.
    t->references.fetch_add(1);
  }
  // Let go once the lock is free, the thread does not at once wait for it
  // again.
  backend::ThreadLetGo(t);
  ThreadUnreference(t);
  return 1;
}

int ThreadSuspend(ThreadHandle t) {
  if (t == nullptr || t->pseudo) return 0;
  ThreadHold hold(t);
  if (t->ended || t->start == ThreadObject::Start::kNever) return 0;
  t->suspended = true;
  return 1;
}

int ThreadTerminate(ThreadHandle t) {
  if (t == nullptr || t->pseudo || t == backend::ThreadCurrent()) return 0;
  bool neverStarts = false;
  {
    ThreadHold hold(t);
    if (t->start == ThreadObject::Start::kNever) return 1;
    neverStarts = t->start == ThreadObject::Start::kHeld;
    if (neverStarts) {
      t->start = ThreadObject::Start::kNever;
    } else if (!t->ended && !t->ending.load()) {
      backend::ThreadSendEnd(t);
    }
  }
  if (neverStarts) {
    backend::ThreadLetGo(t);
    return 1;
  }
  // Waiting for the end is itself a point where the caller may be ended.
  return backend::ThreadAwaitEnd(t);
}

ThreadHandle ThreadRetain(ThreadHandle t) {
  if (t == nullptr || t->pseudo) return t;
  ThreadHold hold(t);
  ++t->handles;
  t->references.fetch_add(1);
  return t;
}

int ThreadRelease(ThreadHandle t) {
  if (t == nullptr) return 0;
  if (t->pseudo) return 1;
  bool neverStarts = false;
  {
    ThreadHold hold(t);
    // Nobody could ever start it now.
    neverStarts = --t->handles == 0 && t->start == ThreadObject::Start::kHeld;
    if (neverStarts) t->start = ThreadObject::Start::kNever;
  }
  if (neverStarts) backend::ThreadLetGo(t);
  ThreadUnreference(t);
  return 1;
}

int ThreadEndPending() {
  ThreadObject* t = backend::ThreadCurrent();
  return t != nullptr && t->ending.load() ? 1 : 0;
}

ThreadEndSink SetThreadEndSink(ThreadEndSink sink) { return endSink.exchange(sink); }

}  // namespace pcs::platform

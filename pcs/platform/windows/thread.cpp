#include "pcs/platform/thread.h"

#include <process.h>
#include <windows.h>

#include <atomic>
#include <exception>
#include <new>

#include "pcs/platform/windows/endable_wait.h"

namespace pcs::platform {

// `references` counts the handles plus the running thread; the last one out
// frees the object. Everything else that changes after creation is guarded by
// `lock`; `suspended` and `ending` are also read without it by the thread
// itself. `endRequest` is set once, when the thread is to end; `endedEvent`
// once the thread has let go of everything.
struct ThreadObject {
  enum class Start { kHeld, kRun, kNever };

  ThreadObject(ThreadEntry e, void* a, bool isPseudo) : entry(e), argument(a), pseudo(isPseudo) {}

  const ThreadEntry entry;
  void* const argument;
  const bool pseudo;
  std::atomic<int32_t> references{2};
  SRWLOCK lock = SRWLOCK_INIT;
  HANDLE thread = nullptr;
  HANDLE endRequest = nullptr;
  HANDLE endedEvent = nullptr;
  uint32_t id = 0;
  int32_t handles = 1;
  Start start = Start::kHeld;
  bool ended = false;
  std::atomic<bool> suspended{false};
  std::atomic<bool> ending{false};
};

namespace {

// What a thread being ended throws at its blocking point. Only the thread's
// start catches it for good; CallCatchingExceptions lets it through.
struct ThreadEnd {};

// Each thread reserves 1 MiB of address space for its stack, the size that
// Windows programs, and the host code our threads call back, are made for.
// The toolchain's default for its programs is twice that, which in the 2 GiB
// of a 32-bit process leaves room for fewer than a thousand threads.
constexpr unsigned kStackReservation = 1u << 20;

thread_local ThreadObject* currentThread = nullptr;
thread_local int deferrals = 0;
std::atomic<ThreadEndSink> endSink{nullptr};

class Locked {
 public:
  explicit Locked(ThreadObject* t) : lock_(&t->lock) { AcquireSRWLockExclusive(lock_); }
  ~Locked() { ReleaseSRWLockExclusive(lock_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  SRWLOCK* lock_;
};

void Destroy(ThreadObject* t) {
  if (t->thread != nullptr) CloseHandle(t->thread);
  if (t->endRequest != nullptr) CloseHandle(t->endRequest);
  if (t->endedEvent != nullptr) CloseHandle(t->endedEvent);
  delete t;
}

void Unreference(ThreadObject* t) {
  if (t->references.fetch_sub(1) == 1) Destroy(t);
}

// The calling thread is one of ours and may be ended here. A thread that is
// unwinding already (its end, or any exception) is not: a second throw from a
// destructor would end the process.
ThreadObject* EndableSelf() {
  ThreadObject* t = currentThread;
  if (t == nullptr || deferrals != 0 || std::uncaught_exceptions() != 0) return nullptr;
  return t;
}

// Lets a held thread go without running its entry; under the object's lock.
void NeverStart(ThreadObject* t) {
  t->start = ThreadObject::Start::kNever;
  ResumeThread(t->thread);
}

// Runs on both ways out of a started thread: its entry returning, and the
// unwinding of an end. After it, the thread touches nothing of the object.
class EndOfThread {
 public:
  explicit EndOfThread(ThreadObject* t) : t_(t) {}
  ~EndOfThread() {
    ++deferrals;
    currentThread = nullptr;
    if (returned_) {
      if (ThreadEndSink sink = endSink.load()) sink(t_->id, exitCode_);
    }
    {
      Locked hold(t_);
      t_->ended = true;
    }
    SetEvent(t_->endedEvent);
    Unreference(t_);
  }
  EndOfThread(const EndOfThread&) = delete;
  EndOfThread& operator=(const EndOfThread&) = delete;

  void Returned(uint32_t exitCode) {
    returned_ = true;
    exitCode_ = exitCode;
  }
  uint32_t ExitCode() const { return exitCode_; }

 private:
  ThreadObject* t_;
  bool returned_ = false;
  uint32_t exitCode_ = 0;
};

unsigned __stdcall RunThread(void* argument) {
  auto* t = static_cast<ThreadObject*>(argument);
  bool run = false;
  {
    // The thread was made held; it is let go only once the start is decided.
    Locked hold(t);
    run = t->start == ThreadObject::Start::kRun;
  }
  uint32_t exitCode = 0;
  {
    EndOfThread end(t);
    if (run) {
      currentThread = t;
      try {
        end.Returned(t->entry(t->argument));
      } catch (const ThreadEnd&) {
        // The end has unwound the whole stack of the thread.
      }
    }
    exitCode = end.ExitCode();
  }
  return exitCode;
}

// Waits for the end that ThreadTerminate will send; the wait is where it lands.
[[noreturn]] void Park(ThreadObject* t) {
  WaitForSingleObject(t->endRequest, INFINITE);
  throw ThreadEnd{};
}

}  // namespace

DWORD EndableWait(const HANDLE* handles, DWORD count, DWORD timeoutMs) {
  ThreadObject* self = EndableSelf();
  if (self == nullptr) {
    if (count == 0) {
      Sleep(timeoutMs);
      return WAIT_TIMEOUT;
    }
    return WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
  }
  HANDLE all[4];
  if (count > 3) return WAIT_FAILED;
  for (DWORD i = 0; i < count; ++i) all[i] = handles[i];
  all[count] = self->endRequest;
  // The caller's handles come first: one that is signalled together with the
  // end request is still taken, and the end lands at the next blocking point.
  const DWORD result = WaitForMultipleObjects(count + 1, all, FALSE, timeoutMs);
  if (result == WAIT_OBJECT_0 + count) throw ThreadEnd{};
  return result;
}

DWORD MsUntil(ULONGLONG deadline) {
  const ULONGLONG now = GetTickCount64();
  if (now >= deadline) return 0;
  const ULONGLONG left = deadline - now;
  return left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
}

ThreadHandle ThreadCreateHeld(ThreadEntry entry, void* argument, uint32_t* id) {
  if (entry == nullptr || id == nullptr) return nullptr;
  auto* t = new (std::nothrow) ThreadObject(entry, argument, false);
  if (t == nullptr) return nullptr;
  t->endRequest = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  t->endedEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (t->endRequest == nullptr || t->endedEvent == nullptr) {
    Destroy(t);
    return nullptr;
  }
  // The C run time's own start, so that the thread's run-time state is made
  // and freed with it.
  unsigned threadId = 0;
  const uintptr_t made =
      _beginthreadex(nullptr, kStackReservation, &RunThread, t,
                     CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, &threadId);
  if (made == 0) {
    Destroy(t);
    return nullptr;
  }
  t->thread = reinterpret_cast<HANDLE>(made);
  t->id = threadId;
  *id = threadId;
  return t;
}

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

ThreadHandle CurrentThreadPseudoHandle() {
  static ThreadObject pseudo(nullptr, nullptr, true);
  return &pseudo;
}

int ThreadResume(ThreadHandle t) {
  if (t == nullptr || t->pseudo) return 0;
  Locked hold(t);
  if (t->start != ThreadObject::Start::kHeld || t->suspended.load()) return 0;
  t->start = ThreadObject::Start::kRun;
  ResumeThread(t->thread);
  return 1;
}

int ThreadSuspend(ThreadHandle t) {
  if (t == nullptr || t->pseudo) return 0;
  Locked hold(t);
  if (t->ended || t->start == ThreadObject::Start::kNever) return 0;
  t->suspended = true;
  return 1;
}

int ThreadTerminate(ThreadHandle t) {
  if (t == nullptr || t->pseudo || t == currentThread) return 0;
  {
    Locked hold(t);
    if (t->start == ThreadObject::Start::kHeld) {
      NeverStart(t);
      return 1;
    }
    if (t->start == ThreadObject::Start::kNever) return 1;
    if (!t->ended && !t->ending.load()) {
      t->ending = true;
      SetEvent(t->endRequest);
    }
  }
  // Waiting for the end is itself a point where the caller may be ended.
  return EndableWait(&t->endedEvent, 1, INFINITE) == WAIT_OBJECT_0 ? 1 : 0;
}

ThreadHandle ThreadRetain(ThreadHandle t) {
  if (t == nullptr || t->pseudo) return t;
  Locked hold(t);
  ++t->handles;
  t->references.fetch_add(1);
  return t;
}

int ThreadRelease(ThreadHandle t) {
  if (t == nullptr) return 0;
  if (t->pseudo) return 1;
  {
    Locked hold(t);
    // Nobody could ever start it now.
    if (--t->handles == 0 && t->start == ThreadObject::Start::kHeld) NeverStart(t);
  }
  Unreference(t);
  return 1;
}

void ThreadSleep(uint32_t ms) {
  ThreadBlockingPoint();
  EndableWait(nullptr, 0, ms);
}

void ThreadBlockingPoint() {
  ThreadObject* t = EndableSelf();
  if (t == nullptr) return;
  if (t->ending.load()) throw ThreadEnd{};
  if (t->suspended.load()) Park(t);
}

int ThreadEndPending() {
  ThreadObject* t = currentThread;
  return t != nullptr && t->ending.load() ? 1 : 0;
}

EndableCall::~EndableCall() {}

ThreadEndDeferral::ThreadEndDeferral() : previousState_(deferrals++) {}

ThreadEndDeferral::~ThreadEndDeferral() { deferrals = previousState_; }

int CallCatchingExceptions(ThreadEntry entry, void* argument, uint32_t* result) {
  try {
    *result = entry(argument);
    return 1;
  } catch (const ThreadEnd&) {
    // A thread being ended: its unwinding must reach the thread's start.
    throw;
  } catch (...) {
    return 0;
  }
}

ThreadEndSink SetThreadEndSink(ThreadEndSink sink) { return endSink.exchange(sink); }

}  // namespace pcs::platform

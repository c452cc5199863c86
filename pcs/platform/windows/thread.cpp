#include "pcs/platform/thread.h"

#include <process.h>
#include <windows.h>

#include <atomic>
#include <exception>
#include <new>

#include "pcs/platform/backend.h"
#include "pcs/platform/thread_object.h"
#include "pcs/platform/windows/endable_wait.h"

namespace pcs::platform {

// The object's lock is `lock`. `endRequest` is set once, when the thread is to
// end; `endedEvent` once the thread has let go of everything.
struct WindowsThread : ThreadObject {
  WindowsThread(ThreadEntry e, void* a) : ThreadObject(e, a, false) {}

  SRWLOCK lock = SRWLOCK_INIT;
  HANDLE thread = nullptr;
  HANDLE endRequest = nullptr;
  HANDLE endedEvent = nullptr;
};

WindowsThread* Of(ThreadObject* t) { return static_cast<WindowsThread*>(t); }

namespace {

// What a thread being ended throws at its blocking point. Only the thread's
// start catches it for good; CallCatchingExceptions lets it through.
struct ThreadEnd {};

// Each thread reserves 1 MiB of address space for its stack, the size that
// Windows programs, and the host code our threads call back, are made for.
// The toolchain's default for its programs is twice that, which in the 2 GiB
// of a 32-bit process leaves room for fewer than a thousand threads.
constexpr unsigned kStackReservation = 1u << 20;

thread_local WindowsThread* currentThread = nullptr;
thread_local int deferrals = 0;

void Destroy(WindowsThread* t) {
  if (t->thread != nullptr) CloseHandle(t->thread);
  if (t->endRequest != nullptr) CloseHandle(t->endRequest);
  if (t->endedEvent != nullptr) CloseHandle(t->endedEvent);
  delete t;
}

// The calling thread is one of ours and may be ended here. A thread that is
// unwinding already (its end, or any exception) is not: a second throw from a
// destructor would end the process.
WindowsThread* EndableSelf() {
  WindowsThread* t = currentThread;
  if (t == nullptr || deferrals != 0 || std::uncaught_exceptions() != 0) return nullptr;
  return t;
}

// Runs on both ways out of a started thread: its entry returning, and the
// unwinding of an end. After it, the thread touches nothing of the object.
class EndOfThread : public ThreadExit {
 public:
  explicit EndOfThread(WindowsThread* t) : t_(t) {}
  ~EndOfThread() {
    ++deferrals;
    currentThread = nullptr;
    Tell(t_->id);
    {
      ThreadHold hold(t_);
      t_->ended = true;
    }
    SetEvent(t_->endedEvent);
    ThreadUnreference(t_);
  }
  EndOfThread(const EndOfThread&) = delete;
  EndOfThread& operator=(const EndOfThread&) = delete;

 private:
  WindowsThread* t_;
};

unsigned __stdcall RunThread(void* argument) {
  auto* t = static_cast<WindowsThread*>(argument);
  bool run = false;
  {
    // The thread was made held; it is let go only once the start is decided.
    ThreadHold hold(t);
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
[[noreturn]] void Park(WindowsThread* t) {
  WaitForSingleObject(t->endRequest, INFINITE);
  throw ThreadEnd{};
}

}  // namespace

DWORD EndableWait(const HANDLE* handles, DWORD count, DWORD timeoutMs) {
  WindowsThread* self = EndableSelf();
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

ThreadObject* backend::ThreadMake(ThreadEntry entry, void* argument, uint32_t* id) {
  auto* t = new (std::nothrow) WindowsThread(entry, argument);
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

namespace backend {

void ThreadLock(ThreadObject* t) { AcquireSRWLockExclusive(&Of(t)->lock); }

void ThreadUnlock(ThreadObject* t) { ReleaseSRWLockExclusive(&Of(t)->lock); }

void ThreadFree(ThreadObject* t) { Destroy(Of(t)); }

// The thread was made suspended; it looks at its start once it runs.
void ThreadLetGo(ThreadObject* t) { ResumeThread(Of(t)->thread); }

void ThreadSendEnd(ThreadObject* t) {
  t->ending = true;
  SetEvent(Of(t)->endRequest);
}

int ThreadAwaitEnd(ThreadObject* t) {
  return EndableWait(&Of(t)->endedEvent, 1, INFINITE) == WAIT_OBJECT_0 ? 1 : 0;
}

ThreadObject* ThreadCurrent() { return currentThread; }

}  // namespace backend

void ThreadSleep(uint32_t ms) {
  ThreadBlockingPoint();
  EndableWait(nullptr, 0, ms);
}

void ThreadBlockingPoint() {
  WindowsThread* t = EndableSelf();
  if (t == nullptr) return;
  if (t->ending.load()) throw ThreadEnd{};
  if (t->suspended.load()) Park(t);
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

}  // namespace pcs::platform

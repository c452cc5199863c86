// pcs/platform/thread.h
//
// Threads that are created held (they run none of their entry until started),
// identified by their 32-bit kernel thread id (never 0), started once, and
// that another thread can suspend and end.
//
// Ending a thread (ThreadTerminate) is deferred: it takes effect when the
// thread next comes to a blocking point: a wait on a semaphore of the layer
// that has to block, a socket wait, send or receive, a sleep, a
// ThreadBlockingPoint() call, or any other wait of the C library that counts
// as a cancellation point. There the thread's stack unwinds: every destructor
// runs, so what the thread holds through RAII (locks, sockets, memory) is
// given back, and a wait left by unwinding leaves its semaphore consistent. A
// thread is therefore never ended in the middle of the layer's own bookkeeping,
// only where it waits. ThreadTerminate returns once the unwinding is over and
// the thread will touch nothing more, so the caller may free what the thread
// used. A thread that never comes to a blocking point (it computes, or blocks
// in code of the host) is waited for until it does or returns.
//
// Rules that follow for code run by such a thread:
// - The unwinding is not an exception that may be swallowed: a catch (...)
//   must rethrow it. CallCatchingExceptions below does this right.
// - No noexcept function and no destructor may reach a blocking point while
//   an end may be pending: the unwinding would end the process. Code that
//   must not be cut short (a locked section, a destructor that waits, a call
//   into the host that should finish) runs under a ThreadEndDeferral.
//
// On Linux the end is delivered by POSIX deferred cancellation, which the C
// library carries on a signal reserved to itself; no signal a host may use is
// sent or caught, and the host's handlers and masks are left untouched. A
// thread cannot end itself this way; it returns from its entry instead.
//
// On Windows no thread is ever stopped from outside (TerminateThread could
// stop it holding the C run time's heap lock or the loader lock, which would
// hang the process later). Each thread made here has an end flag and an end
// event. ThreadTerminate sets both; every blocking wait of the layer (the
// semaphore's, the sockets' waits, sends, receives, connects and accepts, the
// sleep) waits on the end event too, so the end reaches a thread that is
// already asleep in one at once. At the blocking point the thread throws a
// private object that only its start catches; the stack unwinds as with any
// C++ exception, and CallCatchingExceptions lets that object through. Its
// limits, beyond the rules above:
// - Only the layer's own waits are blocking points: a thread blocked in any
//   other call (a system wait of its own, a mutex of the standard library,
//   host code) is waited for until it comes to one or returns.
// - A catch (...) that does not rethrow stops the unwinding there; the end
//   stays pending and lands again at the thread's next blocking point.
// - A thread that is unwinding already (from the end or from any exception)
//   is not ended at the blocking points its destructors reach; the end lands
//   after the unwinding, at the next one.
// - Frames without unwind information (code built without C++ exceptions)
//   must not stand between the blocking point and the thread's start.
// Each thread reserves 1 MiB for its stack there, as Windows programs do.
//
// Suspending (ThreadSuspend) uses no signal either, and on Windows no
// SuspendThread, for the same reason as ending. A held thread that is
// suspended never starts. A running one is marked and parks for good at its
// next blocking point of the layer that is a semaphore wait about to block, a
// sleep or a ThreadBlockingPoint() call (outside any ThreadEndDeferral),
// until it is ended. A thread that
// computes, waits on a socket or runs host code goes on until it reaches such
// a point, and one that is asleep in a wait when it is marked parks at its
// following wait. ThreadResume never starts a suspended thread: the library
// only suspends threads it is about to end.
//
// A held thread that is ended, or whose last handle is released, ends at once
// without running its entry.
//
// On Linux kernel threads are reused: one whose entry has returned waits idle, for
// about half a second, to carry the next thread that ThreadCreateHeld makes,
// instead of a new kernel thread being made for it (so the process's thread
// count settles back within about a second). Such a thread behaves as a
// fresh one: it is held until started, has the kernel thread's id, and starts
// with ending enabled and deferred, errno 0, the signal mask its kernel
// thread was made with, and none of this layer's state of the thread before.
// The kernel thread that became idle most recently is handed the next thread
// first. Idle ones sleep; starting a thread wakes its kernel thread.
// What follows from it:
// - The id of a thread that has returned may be given to the next thread
//   made, at once, as the system's own thread ids are on other systems. An
//   operation by id on a thread that may have ended can reach its successor.
// - Thread-local storage of code outside the library (a host callback's,
//   say) is not reset between the threads one kernel thread carries.
// - A thread that was ended, or asked to end, is never reused: its kernel
//   thread ends with it.
// Every thread has a stack of 1 MiB.
#pragma once

#include <cstdint>

namespace pcs::platform {

struct ThreadObject;
// A reference to a thread; the thread lives on when its handles are released.
using ThreadHandle = ThreadObject*;

// What a thread runs; the result is the thread's exit code.
using ThreadEntry = uint32_t (*)(void* argument);

// A new held thread that will run entry(argument) once started; *id gets its
// thread id. Null (and *id untouched) when the thread could not be made.
ThreadHandle ThreadCreateHeld(ThreadEntry entry, void* argument, uint32_t* id);

// The calling thread's kernel thread id.
uint32_t CurrentThreadId();

// A handle that stands for whichever thread uses it. It is never released,
// and it cannot be resumed, suspended or ended.
ThreadHandle CurrentThreadPseudoHandle();

// Starts a held thread. 1 when it now runs; 0 when it had been started,
// suspended or ended already. The handle need only last until the call has
// begun: a started thread may release the last one at once.
int ThreadResume(ThreadHandle thread);

// 1 when the thread is marked suspended (see above); 0 for the pseudo-handle,
// a null handle or a thread that has ended.
int ThreadSuspend(ThreadHandle thread);

// Ends the thread and returns once it has ended (see above). 1 when the thread
// has ended, also when it had ended by itself; 0 for the pseudo-handle, a null
// handle or the calling thread itself.
int ThreadTerminate(ThreadHandle thread);

// One more handle to the same thread, to be released on its own.
ThreadHandle ThreadRetain(ThreadHandle thread);

// Releases one handle; 0 for a null handle. The pseudo-handle is left alone.
int ThreadRelease(ThreadHandle thread);

// Sleeps about ms milliseconds. A blocking point.
void ThreadSleep(uint32_t ms);

// Called by a wait of the layer before it blocks: a thread being ended ends
// here, a suspended one parks here.
void ThreadBlockingPoint();

// 1 once an end has been asked for the calling thread: it takes effect at the
// thread's next blocking point outside any ThreadEndDeferral.
int ThreadEndPending();

// While one lives, the calling thread cannot be ended; a pending end waits for
// the next blocking point after the last one has gone. They nest.
class ThreadEndDeferral {
 public:
  ThreadEndDeferral();
  ~ThreadEndDeferral();
  ThreadEndDeferral(const ThreadEndDeferral&) = delete;
  ThreadEndDeferral& operator=(const ThreadEndDeferral&) = delete;

 private:
  int previousState_;
};

// Stands around a blocking call, in the frame that makes it: when the thread
// is ended in the call and unwinds from there, the address sanitizer's record
// of the stack is brought up to date first (its runtime would otherwise trip
// over the frames the unwinding skipped). Returned() marks the call as come
// back. Costs a flag in builds without the sanitizer, and on Windows, where
// the end unwinds as an exception, nothing more.
class EndableCall {
 public:
  EndableCall() = default;
  ~EndableCall();
  EndableCall(const EndableCall&) = delete;
  EndableCall& operator=(const EndableCall&) = delete;

  void Returned() { returned_ = true; }

 private:
  bool returned_ = false;
};

// Runs entry(argument). 1, with its result in *result, when it returned; 0
// when an exception escaped it (the exception is dropped). The unwinding of a
// thread being ended is never caught: it goes on through the caller.
int CallCatchingExceptions(ThreadEntry entry, void* argument, uint32_t* result);

// Receives the id and exit code of every thread made here whose entry returns,
// just before the thread ends (not for threads that were ended). For tests;
// null removes it. Installs a sink and returns the one it replaces.
using ThreadEndSink = void (*)(uint32_t id, uint32_t exitCode);
ThreadEndSink SetThreadEndSink(ThreadEndSink sink);

}  // namespace pcs::platform

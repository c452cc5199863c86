#include "pcs/platform/thread.h"

#include <cxxabi.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <new>
#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
#define PCS_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PCS_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef PCS_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

#include "pcs/platform/backend.h"
#include "pcs/platform/linux/mutex_hold.h"
#include "pcs/platform/thread_object.h"

namespace pcs::platform {

// One thread as the layer's callers see it. A kernel thread (a carrier) runs
// one such object after another: when an entry has returned, its carrier
// waits on an object in the idle list (start kIdle, no handle) until
// ThreadCreateHeld hands that object out, or until it has been idle for
// kIdleLifeMs and leaves. The object is the one it has just carried, made
// new, when nobody holds that one any more; otherwise a fresh one.
//
// The object's lock is `mutex`, and every change is announced on `changed`,
// except a change of `start`: the carrier waits for that one on the field
// itself (a futex), since a condition wait takes the lock back as it wakes and
// its next unlock then always asks the kernel to wake somebody, a system call
// per start for nothing. `startWaiting` is 1 while the carrier may sleep on
// it. The idle-list links are guarded by the idle list's lock.
struct PosixThread : ThreadObject {
  PosixThread(ThreadEntry e, void* a) : ThreadObject(e, a, false) {}

  pthread_mutex_t mutex;
  pthread_cond_t changed;
  pthread_t thread{};
  std::atomic<int32_t> startWaiting{0};
  PosixThread* idleNewer = nullptr;
  PosixThread* idleOlder = nullptr;
};

PosixThread* Of(ThreadObject* t) { return static_cast<PosixThread*>(t); }

namespace {

// Room for host callbacks, which run on the library's threads; the size that
// other systems give a thread by default.
constexpr size_t kStackBytes = size_t{1} << 20;
// How long a carrier waits idle for another thread to carry before it leaves,
// and how many may wait: enough to carry the next burst of requests, few and
// short enough that a process's thread count settles back soon after one. An
// idle carrier holds its kernel task, its object and the pages of its stack
// that it has touched, until it leaves. Keeping up to 1024 made a thousand
// requests in flight slower rather than faster.
constexpr uint32_t kIdleLifeMs = 500;
constexpr uint32_t kMostIdle = 256;

thread_local PosixThread* currentThread = nullptr;

// `changed` runs on the monotonic clock, should a wait on it ever be timed.
bool InitSync(PosixThread* t) {
  if (pthread_mutex_init(&t->mutex, nullptr) != 0) return false;
  pthread_condattr_t attributes;
  if (pthread_condattr_init(&attributes) != 0) {
    pthread_mutex_destroy(&t->mutex);
    return false;
  }
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  const bool made = pthread_cond_init(&t->changed, &attributes) == 0;
  pthread_condattr_destroy(&attributes);
  if (!made) pthread_mutex_destroy(&t->mutex);
  return made;
}

void Destroy(PosixThread* t) {
  pthread_cond_destroy(&t->changed);
  pthread_mutex_destroy(&t->mutex);
  delete t;
}

bool EndingEnabled() {
  int state = PTHREAD_CANCEL_DISABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  pthread_setcancelstate(state, nullptr);
  return state == PTHREAD_CANCEL_ENABLE;
}

// Waits for the end that ThreadTerminate will send; the wait is where it lands.
[[noreturn]] void Park(PosixThread* t) {
  MutexHold hold(&t->mutex);
  EndableCall call;
  for (;;) pthread_cond_wait(&t->changed, &t->mutex);
}

// Runs on both ways out of a started thread: its entry returning, and the
// unwinding of an end. *carryOn tells whether the carrier may go on to carry
// another thread: not when an end was asked for, since its cancellation may
// be pending still. *kept tells whether the carrier still owns the object:
// when no handle and no other reference is left, nobody can reach it any
// more, and the carrier may make it new for the next thread instead of
// freeing it. Otherwise the carrier touches nothing of it after this.
class EndOfThread : public ThreadExit {
 public:
  EndOfThread(PosixThread* t, bool* carryOn, bool* kept) : t_(t), carryOn_(carryOn), kept_(kept) {}
  ~EndOfThread() {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    currentThread = nullptr;
    Tell(t_->id);
    {
      MutexHold hold(&t_->mutex);
      t_->ended = true;
      // Once `ended` is set no end can be asked for any more.
      *carryOn_ = !t_->ending.load();
      // A reference is only ever added through a handle, under the lock; the
      // last handle released under it, its reference follows without it.
      *kept_ = *carryOn_ && t_->handles == 0 && t_->references.load() == 1;
      pthread_cond_broadcast(&t_->changed);
    }
    if (!*kept_) ThreadUnreference(t_);
  }
  EndOfThread(const EndOfThread&) = delete;
  EndOfThread& operator=(const EndOfThread&) = delete;

 private:
  PosixThread* t_;
  bool* carryOn_;
  bool* kept_;
};

// A condition nobody signals, to sleep on.
struct SleepClock {
  SleepClock() {
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0) return;
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    const bool condMade = pthread_cond_init(&never, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    if (!condMade) return;
    if (pthread_mutex_init(&mutex, nullptr) != 0) {
      pthread_cond_destroy(&never);
      return;
    }
    ready = true;
  }
  ~SleepClock() {
    if (!ready) return;
    pthread_cond_destroy(&never);
    pthread_mutex_destroy(&mutex);
  }
  SleepClock(const SleepClock&) = delete;
  SleepClock& operator=(const SleepClock&) = delete;

  pthread_mutex_t mutex;
  pthread_cond_t never;
  bool ready = false;
};

// The kernel id of a thread that has been made, without waiting for it to
// run: the C library learns it as the thread is cloned and encodes it in the
// thread's CPU-time clock as ~id << 3 | 6. 0 when that cannot be read.
uint32_t KernelIdOf(pthread_t thread) {
  clockid_t clock{};
  if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
  if ((clock & 7) != 6) return 0;
  const auto id = static_cast<long>(~(clock >> 3));
  return id > 0 && id <= 0x7FFFFFFFL ? static_cast<uint32_t>(id) : 0;
}

timespec DeadlineAfter(uint32_t ms) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const long long nanos =
      static_cast<long long>(deadline.tv_nsec) + static_cast<long long>(ms % 1000u) * 1000000LL;
  deadline.tv_sec += static_cast<time_t>(ms / 1000u) + static_cast<time_t>(nanos / 1000000000LL);
  deadline.tv_nsec = static_cast<long>(nanos % 1000000000LL);
  return deadline;
}

// Carriers waiting for a thread to carry, newest first. Plain data that needs
// no destructor: idle carriers still wait on it while the process exits.
struct IdleList {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  PosixThread* newest = nullptr;
  PosixThread* oldest = nullptr;
  uint32_t count = 0;
  // A forked child has none of its parent's carriers; their objects are kept
  // here so that they stay reachable rather than leaked.
  PosixThread* leftByFork = nullptr;
};
IdleList idle;

void Unlink(PosixThread* t) {
  if (t->idleNewer != nullptr) t->idleNewer->idleOlder = t->idleOlder;
  if (t->idleOlder != nullptr) t->idleOlder->idleNewer = t->idleNewer;
  if (idle.newest == t) idle.newest = t->idleOlder;
  if (idle.oldest == t) idle.oldest = t->idleNewer;
  t->idleNewer = nullptr;
  t->idleOlder = nullptr;
  --idle.count;
}

void LockIdleForFork() { pthread_mutex_lock(&idle.lock); }
void UnlockIdleAfterFork() { pthread_mutex_unlock(&idle.lock); }
void ForgetIdleInChild() {
  if (idle.newest != nullptr) {
    idle.oldest->idleOlder = idle.leftByFork;
    idle.leftByFork = idle.newest;
  }
  idle.newest = nullptr;
  idle.oldest = nullptr;
  idle.count = 0;
  pthread_mutex_unlock(&idle.lock);
}

// A held thread for entry(argument) on an idle carrier, or null when none waits.
PosixThread* TakeIdle(ThreadEntry entry, void* argument) {
  pthread_mutex_lock(&idle.lock);
  PosixThread* t = idle.newest;
  if (t != nullptr) {
    Unlink(t);
    // The carrier waits for the start to change; held, it goes on waiting,
    // so it need not be woken now.
    MutexHold hold(&t->mutex);
    t->entry = entry;
    t->argument = argument;
    t->handles = 1;
    t->references.fetch_add(1);
    t->start = ThreadObject::Start::kHeld;
  }
  pthread_mutex_unlock(&idle.lock);
  return t;
}

// An idle object for the calling carrier, listed: `kept` made new when the
// carrier still owns it, else a fresh one. Null when the list is full (or
// memory ran out), and the carrier then leaves.
PosixThread* JoinIdle(PosixThread* kept, pthread_t self, uint32_t id) {
  static const bool forkSafe =
      pthread_atfork(&LockIdleForFork, &UnlockIdleAfterFork, &ForgetIdleInChild) == 0;
  if (!forkSafe) {
    if (kept != nullptr) Destroy(kept);
    return nullptr;
  }
  PosixThread* t = kept;
  if (t == nullptr) {
    t = new (std::nothrow) PosixThread(nullptr, nullptr);
    if (t == nullptr) return nullptr;
    if (!InitSync(t)) {
      delete t;
      return nullptr;
    }
  }
  // Nobody else reaches a kept object: it is changed without its lock.
  t->entry = nullptr;
  t->argument = nullptr;
  t->thread = self;
  t->id = id;
  t->start = ThreadObject::Start::kIdle;
  t->ended = false;
  t->suspended = false;
  t->handles = 0;
  t->references = 1;  // the carrier's own
  pthread_mutex_lock(&idle.lock);
  const bool listed = idle.count < kMostIdle;
  if (listed) {
    t->idleOlder = idle.newest;
    if (idle.newest != nullptr) idle.newest->idleNewer = t;
    idle.newest = t;
    if (idle.oldest == nullptr) idle.oldest = t;
    ++idle.count;
  }
  pthread_mutex_unlock(&idle.lock);
  if (!listed) Destroy(t);
  return listed ? t : nullptr;
}

// Takes an idle carrier's object off the list, unless it was handed out
// meanwhile. Called without the object's mutex (the list's lock comes first).
bool LeaveIdle(PosixThread* t) {
  pthread_mutex_lock(&idle.lock);
  bool left = false;
  {
    MutexHold hold(&t->mutex);
    if (t->start == ThreadObject::Start::kIdle) {
      Unlink(t);
      left = true;
    }
  }
  pthread_mutex_unlock(&idle.lock);
  return left;
}

bool Decided(ThreadObject::Start start) {
  return start == ThreadObject::Start::kRun || start == ThreadObject::Start::kNever;
}

static_assert(sizeof(std::atomic<ThreadObject::Start>) == sizeof(int32_t) &&
                  std::atomic<ThreadObject::Start>::is_always_lock_free,
              "the start is waited on as a 32-bit futex word");

int32_t* StartWord(PosixThread* t) { return reinterpret_cast<int32_t*>(&t->start); }

// Sleeps while `start` is still `seen`, until *deadline on the monotonic
// clock (none: no limit). False when the deadline passed.
bool SleepWhileStart(PosixThread* t, ThreadObject::Start seen, const timespec* deadline) {
  const auto word =
      static_cast<int32_t>(static_cast<std::underlying_type_t<ThreadObject::Start>>(seen));
  const long result = syscall(SYS_futex, StartWord(t), FUTEX_WAIT_BITSET_PRIVATE, word, deadline,
                              nullptr, FUTEX_BITSET_MATCH_ANY);
  return result == 0 || errno != ETIMEDOUT;
}

// Waits until the carrier's object is started (kRun) or will never be
// (kNever); kIdle when it stayed idle for kIdleLifeMs and left the list. It
// sleeps at once rather than spin: nothing tells an idle carrier that another
// thread is coming for it, and the start that comes wakes it.
ThreadObject::Start AwaitStart(PosixThread* t) {
  // The creator may wait for the id; holding here is not a point to be ended at.
  ThreadEndDeferral deferral;
  timespec deadline{};
  bool timed = false;
  // Raised before `start` is looked at, and a start is stored before the
  // waker looks at it (both sequentially consistent): either the carrier sees
  // the start, or the waker sees the carrier waiting and wakes it.
  t->startWaiting.store(1);
  ThreadObject::Start start = t->start.load();
  while (!Decided(start)) {
    if (start == ThreadObject::Start::kHeld) {
      SleepWhileStart(t, start, nullptr);
    } else {
      if (!timed) {
        deadline = DeadlineAfter(kIdleLifeMs);
        timed = true;
      }
      if (!SleepWhileStart(t, start, &deadline) && LeaveIdle(t)) {
        start = ThreadObject::Start::kIdle;
        break;
      }
    }
    start = t->start.load();
  }
  t->startWaiting.store(0);
  return start;
}

// A carrier: runs the thread it was made for, then, as long as every entry it
// runs returns and the idle list has room, the threads that ThreadCreateHeld
// hands to it. Each starts as a fresh thread would: with ending enabled and
// deferred, errno 0 and the signal mask the carrier was made with.
void* RunThread(void* argument) {
  auto* t = static_cast<PosixThread*>(argument);
  const auto id = static_cast<uint32_t>(gettid());
  const pthread_t self = pthread_self();
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  {
    ThreadEndDeferral deferral;
    MutexHold hold(&t->mutex);
    t->id = id;
    pthread_cond_broadcast(&t->changed);
  }
  for (bool first = true;; first = false) {
    const ThreadObject::Start start = AwaitStart(t);
    if (start == ThreadObject::Start::kIdle) {
      ThreadUnreference(t);
      return nullptr;
    }
    bool carryOn = false;
    bool kept = false;
    {
      EndOfThread end(t, &carryOn, &kept);
      if (start == ThreadObject::Start::kRun) {
        if (!first) {
          pthread_sigmask(SIG_SETMASK, &mask, nullptr);
          pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
          pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
          errno = 0;
        }
        currentThread = t;
        end.Returned(t->entry(t->argument));
      }
    }
    if (!carryOn) return nullptr;
    t = JoinIdle(kept ? t : nullptr, self, id);
    if (t == nullptr) return nullptr;
  }
}

}  // namespace

ThreadObject* backend::ThreadMake(ThreadEntry entry, void* argument, uint32_t* id) {
  if (PosixThread* carried = TakeIdle(entry, argument)) {
    *id = carried->id;
    return carried;
  }
  auto* t = new (std::nothrow) PosixThread(entry, argument);
  if (t == nullptr) return nullptr;
  if (!InitSync(t)) {
    delete t;
    return nullptr;
  }
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    Destroy(t);
    return nullptr;
  }
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, kStackBytes);
  ThreadEndDeferral deferral;
  const int created = pthread_create(&t->thread, &attributes, RunThread, t);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    Destroy(t);
    return nullptr;
  }
  const uint32_t known = KernelIdOf(t->thread);
  if (known != 0) {
    *id = known;
    return t;
  }
  MutexHold hold(&t->mutex);
  while (t->id == 0) pthread_cond_wait(&t->changed, &t->mutex);
  *id = t->id;
  return t;
}

namespace {

// Every library call asks for the caller's id, and asking the kernel is a
// system call; each thread keeps its own. A forked child's one thread has a
// new id, so the child forgets what its parent's thread had kept.
thread_local uint32_t knownId = 0;

void ForgetKnownId() { knownId = 0; }

}  // namespace

uint32_t CurrentThreadId() {
  static const bool forgetsOnFork = pthread_atfork(nullptr, nullptr, &ForgetKnownId) == 0;
  if (knownId == 0 || !forgetsOnFork) knownId = static_cast<uint32_t>(gettid());
  return knownId;
}

namespace backend {

void ThreadLock(ThreadObject* t) { pthread_mutex_lock(&Of(t)->mutex); }

void ThreadUnlock(ThreadObject* t) { pthread_mutex_unlock(&Of(t)->mutex); }

void ThreadFree(ThreadObject* t) { Destroy(Of(t)); }

void ThreadLetGo(ThreadObject* t) {
  PosixThread* p = Of(t);
  if (p->startWaiting.load() != 0) syscall(SYS_futex, StartWord(p), FUTEX_WAKE_PRIVATE, INT_MAX);
}

void ThreadSendEnd(ThreadObject* t) {
  // Marked once the end is on its way: a thread that sees the mark and
  // leaves a deferral meets the end at its next blocking point.
  pthread_cancel(Of(t)->thread);
  t->ending = true;
}

int ThreadAwaitEnd(ThreadObject* t) {
  PosixThread* p = Of(t);
  MutexHold hold(&p->mutex);
  while (!p->ended) {
    EndableCall call;
    pthread_cond_wait(&p->changed, &p->mutex);
    call.Returned();
  }
  return 1;
}

ThreadObject* ThreadCurrent() { return currentThread; }

}  // namespace backend

void ThreadSleep(uint32_t ms) {
  ThreadBlockingPoint();
  // A timed condition wait rather than nanosleep: both are points where the
  // thread can be ended, but only unwinding out of a condition wait is
  // understood by the thread sanitizer.
  SleepClock clock;
  if (!clock.ready) return;
  const timespec deadline = DeadlineAfter(ms);
  MutexHold hold(&clock.mutex);
  EndableCall call;
  while (pthread_cond_timedwait(&clock.never, &clock.mutex, &deadline) != ETIMEDOUT) {
  }
  call.Returned();
}

void ThreadBlockingPoint() {
  EndableCall call;
  pthread_testcancel();
  call.Returned();
  PosixThread* t = currentThread;
  // Parking where the end could not land would hold the thread for good.
  if (t != nullptr && t->suspended.load() && !t->ending.load() && EndingEnabled()) Park(t);
}

EndableCall::~EndableCall() {
#ifdef PCS_ADDRESS_SANITIZER
  if (!returned_) __asan_handle_no_return();
#endif
}

ThreadEndDeferral::ThreadEndDeferral() : previousState_(PTHREAD_CANCEL_ENABLE) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previousState_);
}

ThreadEndDeferral::~ThreadEndDeferral() { pthread_setcancelstate(previousState_, nullptr); }

// The unwinding of an end carries no C++ object: the handler below binds its
// reference to null, as it must, which the null check of UBSan would stop.
__attribute__((no_sanitize("null"))) int CallCatchingExceptions(ThreadEntry entry, void* argument,
                                                                uint32_t* result) {
  try {
    *result = entry(argument);
    return 1;
  } catch (abi::__forced_unwind&) {
    // A thread being ended: its unwinding must reach the thread's start.
    throw;
  } catch (...) {
    return 0;
  }
}

}  // namespace pcs::platform

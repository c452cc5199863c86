#include "pcs/platform/thread.h"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>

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

namespace pcs::platform {

// `references` counts the handles plus the running thread; the last one out
// frees the object. Everything else that changes after creation is guarded by
// `mutex`, and every change is announced on `changed`; `suspended` and
// `ending` are also read without the mutex by the thread itself.
struct ThreadObject {
  enum class Start { kHeld, kRun, kNever };

  ThreadObject(ThreadEntry e, void* a, bool isPseudo) : entry(e), argument(a), pseudo(isPseudo) {}

  const ThreadEntry entry;
  void* const argument;
  const bool pseudo;
  std::atomic<int32_t> references{2};
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  pthread_t thread{};
  uint32_t id = 0;
  int32_t handles = 1;
  Start start = Start::kHeld;
  bool ended = false;
  std::atomic<bool> suspended{false};
  std::atomic<bool> ending{false};
};

namespace {

thread_local ThreadObject* currentThread = nullptr;
std::atomic<ThreadEndSink> endSink{nullptr};

// The mutex is taken back by a condition wait before a thread being ended
// unwinds out of it, so this also gives it up on that way out.
class MutexHold {
 public:
  explicit MutexHold(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
  ~MutexHold() { pthread_mutex_unlock(mutex_); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

bool InitSync(ThreadObject* t) {
  if (pthread_mutex_init(&t->mutex, nullptr) != 0) return false;
  if (pthread_cond_init(&t->changed, nullptr) != 0) {
    pthread_mutex_destroy(&t->mutex);
    return false;
  }
  return true;
}

void Destroy(ThreadObject* t) {
  pthread_cond_destroy(&t->changed);
  pthread_mutex_destroy(&t->mutex);
  delete t;
}

void Unreference(ThreadObject* t) {
  if (t->references.fetch_sub(1) == 1) Destroy(t);
}

bool EndingEnabled() {
  int state = PTHREAD_CANCEL_DISABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  pthread_setcancelstate(state, nullptr);
  return state == PTHREAD_CANCEL_ENABLE;
}

// Waits for the end that ThreadTerminate will send; the wait is where it lands.
[[noreturn]] void Park(ThreadObject* t) {
  MutexHold hold(&t->mutex);
  EndableCall call;
  for (;;) pthread_cond_wait(&t->changed, &t->mutex);
}

// Runs on both ways out of a started thread: its entry returning, and the
// unwinding of an end. After it, the thread touches nothing of the object.
class EndOfThread {
 public:
  explicit EndOfThread(ThreadObject* t) : t_(t) {}
  ~EndOfThread() {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    currentThread = nullptr;
    if (returned_) {
      if (ThreadEndSink sink = endSink.load()) sink(t_->id, exitCode_);
    }
    {
      MutexHold hold(&t_->mutex);
      t_->ended = true;
      pthread_cond_broadcast(&t_->changed);
    }
    Unreference(t_);
  }
  EndOfThread(const EndOfThread&) = delete;
  EndOfThread& operator=(const EndOfThread&) = delete;

  void Returned(uint32_t exitCode) {
    returned_ = true;
    exitCode_ = exitCode;
  }

 private:
  ThreadObject* t_;
  bool returned_ = false;
  uint32_t exitCode_ = 0;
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

void* RunThread(void* argument) {
  auto* t = static_cast<ThreadObject*>(argument);
  bool run = false;
  {
    // The creator may wait for the id; holding here is not a point to be ended at.
    ThreadEndDeferral deferral;
    MutexHold hold(&t->mutex);
    t->id = static_cast<uint32_t>(gettid());
    pthread_cond_broadcast(&t->changed);
    while (t->start == ThreadObject::Start::kHeld) pthread_cond_wait(&t->changed, &t->mutex);
    run = t->start == ThreadObject::Start::kRun;
  }
  EndOfThread end(t);
  if (run) {
    currentThread = t;
    end.Returned(t->entry(t->argument));
  }
  return nullptr;
}

}  // namespace

ThreadHandle ThreadCreateHeld(ThreadEntry entry, void* argument, uint32_t* id) {
  if (entry == nullptr || id == nullptr) return nullptr;
  auto* t = new (std::nothrow) ThreadObject(entry, argument, false);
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

ThreadHandle CurrentThreadPseudoHandle() {
  static ThreadObject pseudo(nullptr, nullptr, true);
  return &pseudo;
}

int ThreadResume(ThreadHandle t) {
  if (t == nullptr || t->pseudo) return 0;
  MutexHold hold(&t->mutex);
  if (t->start != ThreadObject::Start::kHeld || t->suspended.load()) return 0;
  t->start = ThreadObject::Start::kRun;
  pthread_cond_broadcast(&t->changed);
  return 1;
}

int ThreadSuspend(ThreadHandle t) {
  if (t == nullptr || t->pseudo) return 0;
  MutexHold hold(&t->mutex);
  if (t->ended || t->start == ThreadObject::Start::kNever) return 0;
  t->suspended = true;
  return 1;
}

int ThreadTerminate(ThreadHandle t) {
  if (t == nullptr || t->pseudo || t == currentThread) return 0;
  MutexHold hold(&t->mutex);
  if (t->start == ThreadObject::Start::kHeld) {
    t->start = ThreadObject::Start::kNever;
    pthread_cond_broadcast(&t->changed);
    return 1;
  }
  if (t->start == ThreadObject::Start::kNever) return 1;
  if (!t->ended && !t->ending.load()) {
    // Marked once the end is on its way: a thread that sees the mark and
    // leaves a deferral meets the end at its next blocking point.
    pthread_cancel(t->thread);
    t->ending = true;
  }
  while (!t->ended) {
    EndableCall call;
    pthread_cond_wait(&t->changed, &t->mutex);
    call.Returned();
  }
  return 1;
}

ThreadHandle ThreadRetain(ThreadHandle t) {
  if (t == nullptr || t->pseudo) return t;
  MutexHold hold(&t->mutex);
  ++t->handles;
  t->references.fetch_add(1);
  return t;
}

int ThreadRelease(ThreadHandle t) {
  if (t == nullptr) return 0;
  if (t->pseudo) return 1;
  {
    MutexHold hold(&t->mutex);
    // Nobody could ever start it now.
    if (--t->handles == 0 && t->start == ThreadObject::Start::kHeld) {
      t->start = ThreadObject::Start::kNever;
      pthread_cond_broadcast(&t->changed);
    }
  }
  Unreference(t);
  return 1;
}

void ThreadSleep(uint32_t ms) {
  ThreadBlockingPoint();
  // A timed condition wait rather than nanosleep: both are points where the
  // thread can be ended, but only unwinding out of a condition wait is
  // understood by the thread sanitizer.
  SleepClock clock;
  if (!clock.ready) return;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const long long nanos =
      static_cast<long long>(deadline.tv_nsec) + static_cast<long long>(ms % 1000u) * 1000000LL;
  deadline.tv_sec += static_cast<time_t>(ms / 1000u) + static_cast<time_t>(nanos / 1000000000LL);
  deadline.tv_nsec = static_cast<long>(nanos % 1000000000LL);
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
  ThreadObject* t = currentThread;
  // Parking where the end could not land would hold the thread for good.
  if (t != nullptr && t->suspended.load() && !t->ending.load() && EndingEnabled()) Park(t);
}

EndableCall::~EndableCall() {
#ifdef PCS_ADDRESS_SANITIZER
  if (!returned_) __asan_handle_no_return();
#endif
}

int ThreadEndPending() {
  ThreadObject* t = currentThread;
  return t != nullptr && t->ending.load() ? 1 : 0;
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

ThreadEndSink SetThreadEndSink(ThreadEndSink sink) { return endSink.exchange(sink); }

}  // namespace pcs::platform

#include "pcs/threads/thread_lib.h"

#include <atomic>
#include <cstring>
#include <new>

#include "pcs/common/allocation.h"
#include "pcs/common/ptr_list.h"
#include "pcs/platform/event_log.h"
#include "pcs/platform/thread.h"
#include "pcs/threads/semaphore.h"

namespace pcs {
namespace {

constexpr uint32_t kReportSize = 1024;
constexpr char kReportPrefix[] = "ThreadLib::Thread Exception::";
constexpr char kEventSource[] = "ThreadLib";
constexpr uint32_t kEventId = 0;

// One registered thread. Every field is read and changed only under the
// global lock, except by the thread itself for the fields that nobody else
// changes while it runs (entry, argument), and while the record is made,
// retired for good or kept as a spare, when nobody else reaches it.
//
// While a record's `blockedOn` is set, the record is listed in exactly one of
// that receiver's two lists: `sendQueue` (not yet received) or `replyList`
// (received, waiting for the reply). Retiring either side undoes the link, so
// no list ever holds a record that has been released.
//
// A name that fits goes into `nameRoom`, one that does not into memory of its
// own; `name` points to whichever holds it. A worker's name fits, so naming
// it as it is made costs no allocation.
struct ThreadRecord {
  ThreadRecord() = default;
  ~ThreadRecord() {
    // A wake given after the global lock (LaterWake) may still be on its way.
    while (wakers.load() != 0) {
      platform::ThreadEndDeferral deferral;
      platform::ThreadSleep(0);
    }
    wake.Close();
    DropName();
  }
  ThreadRecord(const ThreadRecord&) = delete;
  ThreadRecord& operator=(const ThreadRecord&) = delete;

  platform::ThreadHandle handle = nullptr;
  uint32_t id = 0;
  ThreadState state = THREAD_ENDED;
  char* name = nullptr;
  char nameRoom[48];
  ThreadFunc entry = nullptr;
  void* argument = nullptr;
  Semaphore wake{0, 1};
  PtrList sendQueue;
  PtrList replyList;
  MessageBlock* message = nullptr;
  ThreadRecord* blockedOn = nullptr;
  // The number of the thread's latest send; a reply for an earlier one
  // cannot land on it.
  uint32_t request = 0;
  // Made by Create: the record owns its handle, and the thread itself frees
  // the record as its last act (the one exception: a thread that never ran).
  bool created = false;
  bool retired = false;
  // Wakes of this thread decided under the global lock and not yet given.
  std::atomic<int32_t> wakers{0};
  // The next record of the same registry bucket.
  ThreadRecord* bucketNext = nullptr;

  void DropName() {
    if (name != nameRoom) delete[] name;
    name = nullptr;
  }
  // A copy of text as the name; false, unnamed, when memory ran out for it.
  bool TakeName(const char* text) {
    DropName();
    const size_t length = std::strlen(text);
    if (length < sizeof nameRoom) {
      std::memcpy(nameRoom, text, length + 1);
      name = nameRoom;
    } else {
      name = NewTextCopy(text);
    }
    return name != nullptr;
  }
};

// The records by id, in kBucketCount chains through `bucketNext`, each in
// the order its records came. A record carries its own link, so listing one
// needs no memory and cannot fail. Guarded by the global lock, which every
// lookup, insertion and removal holds already: a lock of the registry's own
// would only be taken and given back again under it.
struct BucketChain {
  ThreadRecord* first = nullptr;
  ThreadRecord* last = nullptr;
};

struct Registry {
  Registry() = default;
  ~Registry() { delete[] buckets; }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  BucketChain* buckets = nullptr;  // kBucketCount of them
};

// The global lock is never closed, nor ended with the process's statics: a
// thread that is leaving may still be releasing it while the registry is
// cleaned up, or while the process exits.
Semaphore& GlobalLock() {
  alignas(Semaphore) static unsigned char room[sizeof(Semaphore)];
  static Semaphore* const lock = new (room) Semaphore(1, 1);
  return *lock;
}

Registry* registry = nullptr;  // guarded by the global lock
uint32_t lastRequest = 0;      // guarded by the global lock
uint32_t lastId = 0;           // guarded by the global lock
// Whether lastId has gone past 2^32 - 1 once: only then can the next one
// be an id still registered. Guarded by the global lock.
bool idsWrapped = false;

// The calling thread's id: given to a created thread before it runs, and to a
// host thread when it first registers, which it then keeps for good. A plain
// value, so that nothing has to be destroyed when the thread ends.
thread_local uint32_t currentId = 0;

// A number that no request still waiting has; 0 is never one.
uint32_t NextRequest() {
  if (++lastRequest == 0) ++lastRequest;
  return lastRequest;
}

// Holds the global lock. A thread is never ended while it holds it: that
// would leave records half changed and the lock taken for good.
class Locked {
 public:
  Locked() { GlobalLock().Wait(); }
  ~Locked() { GlobalLock().Release(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  platform::ThreadEndDeferral deferral_;  // made before the wait, gone after the release
};

ThreadRecord* Lookup(uint32_t id);

// The next id of ThreadLib's own: ids go up by one, so none is given twice
// before 2^32 - 1 others have been; after that they start again, passing over
// the ones still registered. 0 is never one. Under the global lock.
uint32_t NextId() {
  for (;;) {
    if (++lastId == 0) {
      ++lastId;
      idsWrapped = true;
    }
    if (!idsWrapped || registry == nullptr || Lookup(lastId) == nullptr) return lastId;
  }
}

// The calling thread's id, made on its first registration. Under the global lock.
uint32_t OwnId() {
  if (currentId == 0) currentId = NextId();
  return currentId;
}

ThreadRecord* Lookup(uint32_t id) {
  ThreadRecord* record = registry->buckets[ThreadLib::Bucket(id)].first;
  while (record != nullptr && record->id != id) record = record->bucketNext;
  return record;
}

void Insert(ThreadRecord* record) {
  BucketChain& bucket = registry->buckets[ThreadLib::Bucket(record->id)];
  record->bucketNext = nullptr;
  if (bucket.last != nullptr) {
    bucket.last->bucketNext = record;
  } else {
    bucket.first = record;
  }
  bucket.last = record;
}

void Remove(ThreadRecord* record) {
  BucketChain& bucket = registry->buckets[ThreadLib::Bucket(record->id)];
  ThreadRecord* before = nullptr;
  ThreadRecord* at = bucket.first;
  while (at != nullptr && at != record) {
    before = at;
    at = at->bucketNext;
  }
  if (at == nullptr) return;
  (before != nullptr ? before->bucketNext : bucket.first) = record->bucketNext;
  if (bucket.last == record) bucket.last = before;
  record->bucketNext = nullptr;
}

void FreeRecord(ThreadRecord* record) {
  if (record->created && record->handle != nullptr) platform::ThreadRelease(record->handle);
  delete record;
}

// Lets a waiting sender go on; it wakes in Send with its own block as it left it
// unless a reply was copied into it first.
void ReleaseSender(ThreadRecord* sender) {
  sender->blockedOn = nullptr;
  sender->wake.Release();
}

// A thread's wake decided under the global lock and given once the lock is
// free again: waking a sleeping thread takes a while (tens of microseconds
// on a virtual machine), and every other operation would wait for it. The
// record stays until the wake is given (see ~ThreadRecord). Made before the
// Locked it follows, so that it goes after it.
class LaterWake {
 public:
  LaterWake() = default;
  ~LaterWake() {
    if (record_ == nullptr) return;
    platform::ThreadEndDeferral deferral;
    record_->wake.Release();
    record_->wakers.fetch_sub(1);
  }
  LaterWake(const LaterWake&) = delete;
  LaterWake& operator=(const LaterWake&) = delete;

  // Under the global lock, once for a thread that waits on its wake.
  void Set(ThreadRecord* record) {
    record->wakers.fetch_add(1);
    record_ = record;
  }

 private:
  ThreadRecord* record_ = nullptr;
};

// Takes the record out of the registry and out of every list, and releases
// every thread that waits on it. The record itself is freed by the caller.
void Retire(ThreadRecord* record) {
  if (record->retired) return;
  record->retired = true;
  if (registry != nullptr) Remove(record);
  record->state = THREAD_ENDED;
  if (ThreadRecord* receiver = record->blockedOn) {
    // A sender that is ended: no receiver may reach it or its block any more.
    if (receiver->sendQueue.UnlinkPayload(record) == 0) receiver->replyList.UnlinkPayload(record);
    record->blockedOn = nullptr;
  }
  while (auto* sender = static_cast<ThreadRecord*>(record->sendQueue.RemoveFirst())) {
    ReleaseSender(sender);
  }
  while (auto* sender = static_cast<ThreadRecord*>(record->replyList.RemoveFirst())) {
    ReleaseSender(sender);
  }
}

ThreadRecord* NewRecord() {
  ThreadRecord* record = NewObject<ThreadRecord>();
  if (record != nullptr && !record->wake.Created()) {
    delete record;
    return nullptr;
  }
  return record;
}

// A retired record, wake semaphore and all, is kept for the next Create or
// Attach instead of being made anew: every request makes a worker, and a host
// thread may attach for every call. A record is made by the submitting
// thread and retired by the worker, so memory of its own would go back to
// another thread's heap each time. The spares are shared, not kept per
// thread: a thread-local object with a destructor is not safe everywhere (the
// Windows run time can free a thread's thread-locals before it runs their
// destructors). Each slot is taken and filled by one exchange, without the
// global lock, since Create makes its record before it takes the lock;
// `spareCount` follows the filled slots, so that a Create finds at once
// that there is none.
constexpr uint32_t kSpareRecords = 256;
std::atomic<ThreadRecord*> spareRecords[kSpareRecords];
std::atomic<uint32_t> spareCount{0};

// A retired record that nobody reaches any more (a created thread's with its
// handle released), kept as a spare while there is room, freed otherwise.
void KeepOrFree(ThreadRecord* record) {
  record->DropName();
  record->handle = nullptr;
  record->id = 0;
  record->state = THREAD_ENDED;
  record->entry = nullptr;
  record->argument = nullptr;
  record->message = nullptr;
  record->blockedOn = nullptr;
  record->created = false;
  record->retired = false;
  if (spareCount.load() < kSpareRecords) {
    for (std::atomic<ThreadRecord*>& slot : spareRecords) {
      ThreadRecord* empty = nullptr;
      if (slot.load(std::memory_order_relaxed) == nullptr &&
          slot.compare_exchange_strong(empty, record)) {
        spareCount.fetch_add(1);
        return;
      }
    }
  }
  delete record;
}

// A spare that no wake is on its way to any more, its wake semaphore
// emptied; null when there is none. A wake that was on its way when the
// record was retired is given in a moment (LaterWake), and none can start
// after it.
ThreadRecord* TakeSpare() {
  if (spareCount.load() == 0) return nullptr;
  for (std::atomic<ThreadRecord*>& slot : spareRecords) {
    ThreadRecord* record = slot.load(std::memory_order_relaxed);
    if (record == nullptr || record->wakers.load() != 0) continue;
    if (!slot.compare_exchange_strong(record, nullptr)) continue;
    spareCount.fetch_sub(1);
    // Taken, used and kept again by others since it was looked at: a wake
    // may be on its way to it once more.
    while (record->wakers.load() != 0) {
      platform::ThreadEndDeferral deferral;
      platform::ThreadSleep(0);
    }
    while (record->wake.Wait(0)) {
    }
    return record;
  }
  return nullptr;
}

// A record for a new thread: a spare, or one made anew; null when memory ran out.
ThreadRecord* MakeRecord() {
  ThreadRecord* record = TakeSpare();
  return record != nullptr ? record : NewRecord();
}

ThreadRecord* RegisterHostThread(uint32_t id) {
  ThreadRecord* record = MakeRecord();
  if (record == nullptr) return nullptr;
  record->handle = platform::CurrentThreadPseudoHandle();
  record->id = id;
  record->state = THREAD_READY;
  Insert(record);
  return record;
}

void CopyMessage(const MessageBlock& from, MessageBlock* to) {
  to->peerId = from.peerId;
  to->value = from.value;
  to->args = from.args;
}

void ReportException(const ThreadRecord* record) {
  char text[kReportSize];
  std::memcpy(text, kReportPrefix, sizeof kReportPrefix);
  {
    Locked locked;  // another thread may be renaming it
    if (record->name != nullptr) {
      const size_t room = kReportSize - sizeof kReportPrefix;  // the prefix's NUL is taken over
      const size_t length = std::strlen(record->name);
      const size_t kept = length < room ? length : room;
      std::memcpy(text + sizeof kReportPrefix - 1, record->name, kept);
      text[sizeof kReportPrefix - 1 + kept] = '\0';
    }
  }
  platform::WriteErrorEvent(kEventSource, kEventId, text);
}

// The last act of a created thread, on every way out: after a return, after
// a reported exception, and while it unwinds because it is being ended.
class RecordRelease {
 public:
  explicit RecordRelease(ThreadRecord* record) : record_(record) {}
  ~RecordRelease() {
    platform::ThreadHandle handle = nullptr;
    {
      Locked locked;
      Retire(record_);
      handle = record_->handle;
    }
    // Retired, it is out of every list: nobody reaches it any more, and it
    // goes without holding up the others.
    platform::ThreadEndDeferral deferral;
    platform::ThreadRelease(handle);
    KeepOrFree(record_);
  }
  RecordRelease(const RecordRelease&) = delete;
  RecordRelease& operator=(const RecordRelease&) = delete;

 private:
  ThreadRecord* record_;
};

// The entry wrapper of every thread made by Create.
uint32_t RunThread(void* argument) {
  auto* record = static_cast<ThreadRecord*>(argument);
  // Set before the thread was resumed, and never changed after.
  currentId = record->id;
  // The kernel thread may have carried another thread before: a failure that
  // one chose for itself is not this one's.
  FailAllocationAfter(-1);
  RecordRelease atEnd(record);
  uint32_t result = 0;
  if (!platform::CallCatchingExceptions(record->entry, record->argument, &result)) {
    ReportException(record);
    result = 0;
  }
  return result;
}

// Answers the sender's request pending with the receiver; with a nonzero
// `request`, only while it is that very request.
int ReplyAs(uint32_t senderId, uint32_t receiverId, uint32_t request, MessageBlock* block) {
  if (block == nullptr) return 0;
  LaterWake wake;
  Locked locked;
  if (registry == nullptr) return 0;
  block->peerId = currentId;
  ThreadRecord* sender = Lookup(senderId);
  ThreadRecord* receiver = Lookup(receiverId);
  if (sender == nullptr || receiver == nullptr || sender->blockedOn != receiver) return 0;
  if (request != 0 && sender->request != request) return 0;
  if (receiver->replyList.UnlinkPayload(sender) == 0) return 0;
  const bool waiting = sender->state == THREAD_REPLY_BLOCKED && sender->message != nullptr;
  if (waiting) CopyMessage(*block, sender->message);
  // Unlinked, it could never be woken by anyone else.
  sender->blockedOn = nullptr;
  wake.Set(sender);
  return waiting ? 1 : 0;
}

}  // namespace

namespace ThreadLib {

uint32_t CurrentId() { return currentId; }

uint32_t Bucket(uint32_t id) { return ((id >> 3) * 2654435761u) % kBucketCount; }

uint32_t Init() {
  if (!GlobalLock().Created()) return 0;
  Locked locked;
  if (registry == nullptr) {
    auto* made = NewObject<Registry>();
    if (made == nullptr) return 0;
    made->buckets = NewArray<BucketChain>(kBucketCount);
    if (made->buckets == nullptr) {
      delete made;
      return 0;
    }
    registry = made;
  }
  const uint32_t id = OwnId();
  if (Lookup(id) != nullptr) return id;
  return RegisterHostThread(id) != nullptr ? id : 0;
}

int Cleanup() {
  Locked locked;
  if (registry == nullptr) return 1;
  for (uint32_t b = 0; b < kBucketCount; ++b) {
    BucketChain& bucket = registry->buckets[b];
    while (ThreadRecord* record = bucket.first) {
      const bool held = record->created && record->state == THREAD_CREATED;
      const bool idleHost = !record->created && record->state == THREAD_READY;
      Retire(record);  // takes it out of the bucket
      if (held) platform::ThreadTerminate(record->handle);
      // A running thread frees its own record when it ends; a host thread
      // still blocked in a call would come back to its record, so it stays.
      if (held || idleHost) FreeRecord(record);
    }
  }
  delete registry;
  registry = nullptr;
  return 1;
}

int Attach() {
  Locked locked;
  if (registry == nullptr) return 0;
  const uint32_t id = OwnId();
  if (Lookup(id) != nullptr) return 0;
  return RegisterHostThread(id) != nullptr ? 1 : 0;
}

int Detach() {
  Locked locked;
  if (registry == nullptr) return 0;
  ThreadRecord* record = currentId != 0 ? Lookup(currentId) : nullptr;
  if (record == nullptr || record->created) return 0;
  Retire(record);
  KeepOrFree(record);
  return 1;
}

uint32_t Create(ThreadFunc entry, void* argument) { return Create(entry, argument, nullptr); }

uint32_t Create(ThreadFunc entry, void* argument, const char* name) {
  if (entry == nullptr) return 0;
  ThreadRecord* record = MakeRecord();
  if (record == nullptr) return 0;
  if (name != nullptr) record->TakeName(name);
  record->created = true;
  record->state = THREAD_CREATED;
  record->entry = entry;
  record->argument = argument;
  // Made outside the global lock: making a thread takes a while, and a held
  // thread touches nothing until it is resumed, which needs the record registered.
  // The kernel's id is not the thread's: the kernel gives an ended thread's
  // id to the next one at once, and a late command for the old one would
  // reach the new one.
  uint32_t kernelId = 0;
  record->handle = platform::ThreadCreateHeld(RunThread, record, &kernelId);
  if (record->handle == nullptr) {
    FreeRecord(record);
    return 0;
  }
  Locked locked;
  if (registry == nullptr) {
    FreeRecord(record);  // the held thread, released, ends without running
    return 0;
  }
  record->id = NextId();
  Insert(record);
  return record->id;
}

int Resume(uint32_t id) {
  ThreadRecord* record = nullptr;
  platform::ThreadHandle handle = nullptr;
  {
    Locked locked;
    if (registry == nullptr) return 0;
    record = Lookup(id);
    if (record == nullptr || record->state != THREAD_CREATED) return 0;
    // Marked running first and started outside the lock: starting it may
    // wake a sleeping thread, which takes a while, and every other
    // operation would wait for it. Until it starts, the thread cannot free
    // its record, and an end or a clean-up that comes meanwhile leaves the
    // record (and its handle) to this call.
    record->state = THREAD_READY;
    handle = record->handle;
  }
  if (platform::ThreadResume(handle)) return 1;  // the record is the thread's own from here
  // Suspended or ended meanwhile, it never starts, so it never frees its
  // record itself; an end (Terminate, Cleanup) that took it for running
  // left that to it.
  Locked locked;
  if (record->retired) {
    FreeRecord(record);
  } else if (record->state == THREAD_READY) {
    record->state = THREAD_CREATED;
  }
  return 0;
}

int Suspend(uint32_t id) {
  Locked locked;
  if (registry == nullptr) return 0;
  ThreadRecord* record = Lookup(id);
  if (record == nullptr || !record->created) return 0;
  return platform::ThreadSuspend(record->handle);
}

int Terminate(uint32_t id) {
  platform::ThreadHandle running = nullptr;
  {
    Locked locked;
    if (registry == nullptr) return 0;
    ThreadRecord* record = Lookup(id);
    if (record == nullptr || !record->created || id == currentId) return 0;
    const bool held = record->state == THREAD_CREATED;
    Retire(record);
    if (held) {
      // It never ran and never will: nothing of it is left to wait for.
      platform::ThreadTerminate(record->handle);
      FreeRecord(record);
      return 1;
    }
    running = platform::ThreadRetain(record->handle);
  }
  // Given back on every way out, also when the caller is itself ended while
  // it waits for the thread to end.
  struct Retained {
    ~Retained() { platform::ThreadRelease(handle); }
    platform::ThreadHandle handle;
  } retained{running};
  // Outside the lock: the thread takes it once more on its way out.
  return platform::ThreadTerminate(retained.handle);
}

int SetName(uint32_t id, const char* name) {
  if (name == nullptr) return 0;
  Locked locked;
  if (registry == nullptr) return 0;
  ThreadRecord* record = Lookup(id);
  if (record == nullptr) return 0;
  return record->TakeName(name) ? 1 : 0;
}

uint32_t Send(uint32_t receiverId, MessageBlock* block) {
  platform::ThreadBlockingPoint();
  if (block == nullptr) return 0;
  ThreadRecord* self = nullptr;
  {
    LaterWake handedOver;
    Locked locked;
    if (registry == nullptr) return 0;
    const uint32_t selfId = currentId;
    block->peerId = selfId;
    self = Lookup(selfId);
    ThreadRecord* receiver = Lookup(receiverId);
    if (self == nullptr || receiver == nullptr || receiver == self) return 0;
    if (receiver->state == THREAD_ENDED) return 0;
    self->message = block;
    self->blockedOn = receiver;
    self->request = NextRequest();
    // A receiver that waits releases its block's token once as it blocks; the
    // one sender that takes it hands its message straight over. Any other
    // sender finds the token gone and queues behind, so nobody waits on a
    // token that its receiver may destroy, and the order of arrival holds.
    if (receiver->state == THREAD_RECEIVE_BLOCKED && receiver->message != nullptr &&
        receiver->message->token.Wait(0)) {
      if (!receiver->replyList.Append(self)) {
        receiver->message->token.Release();
        self->message = nullptr;
        self->blockedOn = nullptr;
        return 0;
      }
      CopyMessage(*block, receiver->message);
      handedOver.Set(receiver);
      self->state = THREAD_REPLY_BLOCKED;
    } else {
      if (!receiver->sendQueue.Append(self)) {
        self->message = nullptr;
        self->blockedOn = nullptr;
        return 0;
      }
      self->state = THREAD_SEND_BLOCKED;
    }
  }
  self->wake.Wait();  // the thread can be ended here
  Locked locked;
  // A thread that was retired meanwhile stays ended.
  if (self->state != THREAD_ENDED) self->state = THREAD_READY;
  self->blockedOn = nullptr;
  self->message = nullptr;
  return block->peerId;
}

uint32_t Receive(MessageBlock* block) {
  platform::ThreadBlockingPoint();
  // Without its token no sender could ever hand a message over.
  if (block == nullptr || !block->token.Created()) return 0;
  ThreadRecord* self = nullptr;
  {
    Locked locked;
    if (registry == nullptr) return 0;
    block->peerId = 0;
    block->value = 0;
    block->args = 0;
    self = currentId != 0 ? Lookup(currentId) : nullptr;
    if (self == nullptr) return 0;
    if (auto* sender = static_cast<ThreadRecord*>(self->sendQueue.RemoveFirst())) {
      if (sender->state != THREAD_SEND_BLOCKED || sender->blockedOn != self ||
          sender->message == nullptr || !self->replyList.Append(sender)) {
        // It cannot be received, and unlinked nobody else would wake it.
        ReleaseSender(sender);
        return 0;
      }
      CopyMessage(*sender->message, block);
      sender->state = THREAD_REPLY_BLOCKED;
      self->state = THREAD_READY;
      return block->peerId;
    }
    self->message = block;
    self->state = THREAD_RECEIVE_BLOCKED;
    block->token.Wait(0);  // a token left from an earlier use must not admit two senders
    block->token.Release();
  }
  self->wake.Wait();  // the thread can be ended here
  Locked locked;
  if (self->state != THREAD_ENDED) self->state = THREAD_READY;
  self->message = nullptr;
  return block->peerId;
}

int Reply(uint32_t senderId, MessageBlock* block) { return ReplyAs(senderId, currentId, 0, block); }

int ReplyFor(uint32_t senderId, uint32_t receiverId, MessageBlock* block) {
  return ReplyAs(senderId, receiverId, 0, block);
}

uint32_t PendingRequest(uint32_t senderId, uint32_t receiverId) {
  Locked locked;
  if (registry == nullptr) return 0;
  ThreadRecord* sender = Lookup(senderId);
  ThreadRecord* receiver = Lookup(receiverId);
  if (sender == nullptr || receiver == nullptr || sender->blockedOn != receiver) return 0;
  return sender->request;
}

int ReplyForRequest(uint32_t senderId, uint32_t receiverId, uint32_t request, MessageBlock* block) {
  if (request == 0) return 0;
  return ReplyAs(senderId, receiverId, request, block);
}

ThreadState State(uint32_t id) {
  Locked locked;
  if (registry == nullptr) return THREAD_ENDED;
  ThreadRecord* record = Lookup(id);
  return record != nullptr ? record->state : THREAD_ENDED;
}

int GetName(uint32_t id, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  Locked locked;
  if (registry == nullptr) return 0;
  ThreadRecord* record = Lookup(id);
  if (record == nullptr || record->name == nullptr) return 0;
  const size_t length = std::strlen(record->name);
  const size_t kept = length < size - 1 ? length : size - 1;
  std::memcpy(buffer, record->name, kept);
  buffer[kept] = '\0';
  return 1;
}

}  // namespace ThreadLib
}  // namespace pcs

#include "pcs/threads/m_service.h"

#include <memory>

#include "pcs/common/allocation.h"
#include "pcs/platform/thread.h"
#include "pcs/threads/message_block.h"
#include "pcs/threads/thread_lib.h"

namespace pcs {
namespace {

constexpr char kFrontDeskName[] = "MService::FrontDeskFunc()";
constexpr char kWorkerSuffix[] = "::WorkerFunc()";

}  // namespace

// What a worker starts with: its service and its own copy of its work item,
// handed over by the front desk, so that the worker needs no lookup (and no
// memory) to know whom it serves.
struct MService::WorkerStart {
  explicit WorkerStart(MService* s) : service(s) {}

  MService* service;
  ServiceMessage item;
};

namespace {

// How a worker leaves, whether its handler returned, threw, or the worker is
// being ended: its work item goes, and a sender still waiting on this very
// request gets 0. A handler that answered and then failed leaves its sender
// alone, whatever the sender waits on by now. The count of workers inside
// always comes down.
class WorkerExit {
 public:
  WorkerExit(MService* service, std::atomic<int32_t>* inside, const ServiceMessage& item)
      : service_(service), inside_(inside), item_(item) {}
  ~WorkerExit() {
    // A destructor must not be a point where the thread is ended.
    platform::ThreadEndDeferral deferral;
    service_->RemoveWork(item_);
    // A worker started past the front desk has no sender waiting.
    if (!handled_ && WorkItem::Sender(item_) != 0) {
      ReplyToRequest(WorkItem::Sender(item_), service_->FrontDeskId(),
                     WorkItem::RequestNumber(item_), 0);
    }
    inside_->fetch_sub(1);  // the last touch of the service
  }
  WorkerExit(const WorkerExit&) = delete;
  WorkerExit& operator=(const WorkerExit&) = delete;

  void Handled() { handled_ = true; }

 private:
  MService* service_;
  std::atomic<int32_t>* inside_;
  const ServiceMessage& item_;
  bool handled_ = false;
};

}  // namespace

MService::MService(const char* name) : name_(name), workerName_(name_ + kWorkerSuffix) {}

int32_t MService::Start() {
  if (started_.load() != 0) return 0;
  auto* queue = NewObject<MessageQueue>(WorkItem::kIndexedFields);
  if (queue == nullptr || !queue->Ready()) {
    delete queue;
    started_ = 0;
    return 0;
  }
  workQueue_ = queue;
  const uint32_t desk = ThreadLib::Create(FrontDeskFunc, this);
  frontDeskId_ = desk;
  ThreadLib::SetName(desk, kFrontDeskName);
  ThreadLib::Resume(desk);
  const uintptr_t words[] = {OP_START};
  uint32_t repliedBy = 0;
  int32_t result = SendRequest(desk, CMD_CONTROL, words, &repliedBy);
  // Released without an answer, the front desk has ended (its start threw):
  // the service does not run.
  if (repliedBy != desk) result = 0;
  started_ = result;
  if (result == 0) {
    // Whatever is left of the front desk must be gone before the table goes.
    if (desk != 0) ThreadLib::Terminate(desk);
    DropWorkQueue();
  }
  return result;
}

int32_t MService::Stop() {
  if (started_.load() == 0) return 1;
  // Another Stop is under way; the service is its to take down.
  if (stopping_.load() != 0) return 0;
  const uint32_t desk = frontDeskId_.load();
  const uintptr_t words[] = {OP_STOP};
  uint32_t repliedBy = 0;
  const int32_t result = SendRequest(desk, CMD_CONTROL, words, &repliedBy);
  // A stop command that never reached the front desk (no memory to send or
  // to take it) leaves the desk and its workers running on the work table:
  // nothing may go. Released unanswered by a desk that has ended, it did.
  if (repliedBy != desk && (repliedBy == 0 || ThreadLib::State(desk) != THREAD_ENDED)) return 0;
  DropWorkQueue();
  started_ = 0;
  stopping_ = 0;
  return result;
}

int32_t MService::SendWords(int32_t code, const uintptr_t* words, bool answeredOnly) {
  // A service that does not run has no front desk to send to. The desk of a
  // service just stopped may still be on its way out.
  if (started_.load() == 0 || stopping_.load() != 0 || code == 0) return 0;
  uint32_t repliedBy = 0;
  const int32_t value = SendRequest(frontDeskId_.load(), code, words, &repliedBy);
  // Released unanswered, the block still holds the code.
  if (answeredOnly && repliedBy == ThreadLib::CurrentId()) return 0;
  return value;
}

int32_t MService::HandleRequest(uint32_t, int32_t, const uintptr_t*) { return 0; }

int32_t MService::Manager_StartUp() { return 1; }

int32_t MService::Manager_ShutDown() { return 1; }

int MService::KillWorkers() {
  MessageQueue* queue = workQueue_.load();
  if (queue == nullptr) return 1;
  // One item at a time: a drain that needed memory could leave workers
  // running, and the stop would wait for them for good.
  for (ServiceMessage item = queue->TakeOldest(); item.FieldCount() != 0;
       item = queue->TakeOldest()) {
    ThreadLib::Terminate(WorkItem::Worker(item));
    // Only once the worker has ended, and only to the request it served: the
    // same sender may be waiting on a later request by now. A worker started
    // past the front desk has none.
    if (WorkItem::Sender(item) == 0) continue;
    ReplyToRequest(WorkItem::Sender(item), FrontDeskId(), WorkItem::RequestNumber(item), 0);
  }
  return 1;
}

int MService::AddWork(const ServiceMessage& item) {
  MessageQueue* queue = workQueue_.load();
  return queue != nullptr ? queue->Insert(item) : 0;
}

int MService::RemoveWork(const ServiceMessage& item) {
  MessageQueue* queue = workQueue_.load();
  const ByteBuffer* key = WorkItem::WorkerKey(item);
  // The key is looked at in place: a copy that could fail would leave the
  // item behind with a finished worker's id, which the system may give to
  // another thread.
  if (queue != nullptr && key != nullptr) queue->Remove(WorkItem::kWorker, *key);
  return 1;
}

void MService::DropWorkQueue() { delete workQueue_.exchange(nullptr); }

void MService::WaitForWorkersToLeave() {
  // Workers that finished by themselves may still be on their way out of the
  // work table, which goes with the stop. Ending them takes microseconds.
  while (workersInside_.load() > 0) platform::ThreadSleep(1);
}

void MService::WaitForStartsToFinish() {
  // A start under way either saw the stop and refuses, or lists its worker in
  // the work table before it leaves; it takes microseconds.
  while (starting_.load() > 0) platform::ThreadSleep(0);
}

uint32_t MService::StartWorker(DirectWork* work) {
  if (work == nullptr) return 0;
  // Counted in before the state is read, and the stop sets stopping_ before it
  // reads the count (both sequentially consistent): either this start sees the
  // stop, or the stop waits for this start.
  struct Starting {
    explicit Starting(std::atomic<int32_t>* count) : count_(count) { count_->fetch_add(1); }
    ~Starting() { count_->fetch_sub(1); }
    std::atomic<int32_t>* count_;
  } starting(&starting_);
  if (started_.load() == 0 || stopping_.load() != 0 || workQueue_.load() == nullptr) return 0;
  const uint32_t worker = ThreadLib::Create(DirectWorkerFunc, work, workerName_.Text());
  if (worker == 0) return 0;
  // Nobody waits on the front desk for this one: no sender, no request.
  ServiceMessage item(WorkItem::kFields);
  const bool made = WorkItem::Fill(&item, worker, 0, 0, nullptr, 0) != 0;
  if (!made || work->Prepare(worker) == 0) {
    ThreadLib::Terminate(worker);  // it never ran, and never will
    return 0;
  }
  work->service_ = this;
  workersInside_.fetch_add(1);
  bool running = AddWork(item) != 0;
  if (running) {
    work->item_ = static_cast<ServiceMessage&&>(item);
    // From a successful resume the work is the worker's, and may be gone.
    running = ThreadLib::Resume(worker) != 0;
    if (!running) RemoveWork(work->item_);
  }
  if (!running) {
    ThreadLib::Terminate(worker);
    workersInside_.fetch_sub(1);
    work->Unprepare();
    return 0;
  }
  return worker;
}

void MService::HandOut(uint32_t senderId, int32_t code, uintptr_t args) {
  const uint32_t desk = ThreadLib::CurrentId();
  const uint32_t request = ThreadLib::PendingRequest(senderId, desk);
  std::unique_ptr<WorkerStart> start(NewObject<WorkerStart>(this));
  const uint32_t worker =
      start ? ThreadLib::Create(WorkerFunc, start.get(), workerName_.Text()) : 0;
  if (worker == 0) {
    // Without a worker nobody would ever answer the sender.
    ReplyWithValue(senderId, desk, 0);
    return;
  }
  ServiceMessage item(WorkItem::kFields);
  const bool made =
      request != 0 && WorkItem::Fill(&item, worker, senderId, code,
                                     reinterpret_cast<const uintptr_t*>(args), request);
  workersInside_.fetch_add(1);
  bool running = made && AddWork(item);
  if (running) {
    start->item = static_cast<ServiceMessage&&>(item);
    running = ThreadLib::Resume(worker) != 0;
    if (!running) RemoveWork(start->item);
  }
  if (!running) {
    ThreadLib::Terminate(worker);  // it never ran, and never will
    workersInside_.fetch_sub(1);
    ReplyWithValue(senderId, desk, 0);
    return;
  }
  start.release();  // the worker's now
}

uint32_t MService::FrontDeskFunc(void* argument) {
  auto* service = static_cast<MService*>(argument);
  const uint32_t self = ThreadLib::CurrentId();
  MessageBlock block;
  if (!block.token.Created()) return 0;  // it could never receive
  for (;;) {
    const uint32_t sender = ThreadLib::Receive(&block);
    if (sender == 0) {
      // Retired (or the registry is gone): nobody can send to it any more.
      if (ThreadLib::State(self) == THREAD_ENDED) return 0;
      continue;
    }
    if (block.value == 0 || block.args == 0) {
      ReplyWithValue(sender, self, 0);
      continue;
    }
    const uintptr_t operation =
        CommandArgs::Operation(reinterpret_cast<const uintptr_t*>(block.args));
    if (operation == OP_START) {
      service->stopping_ = 0;
      ThreadLib::SetName(self, service->name_.Text());
      const int32_t result = service->Manager_StartUp();
      ReplyWithValue(sender, self, result);
      if (result == 0) return 0;
    } else if (operation == OP_STOP) {
      service->stopping_ = 1;
      service->WaitForStartsToFinish();
      service->KillWorkers();
      service->WaitForWorkersToLeave();
      const int32_t result = service->Manager_ShutDown();
      ReplyWithValue(sender, self, result);
      return 1;
    } else {
      service->HandOut(sender, block.value, block.args);
    }
  }
}

uint32_t MService::WorkerFunc(void* argument) {
  // Taken over before anything that could end the thread.
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(argument));
  MService* service = start->service;
  const ServiceMessage& item = start->item;
  WorkerExit exit(service, &service->workersInside_, item);
  const int32_t result =
      service->HandleRequest(WorkItem::Sender(item), WorkItem::Code(item), WorkItem::Args(item));
  exit.Handled();
  return static_cast<uint32_t>(result);
}

uint32_t MService::DirectWorkerFunc(void* argument) {
  // Taken over before anything that could end the thread. The work goes
  // before the exit does: what it releases may still need the service.
  auto* work = static_cast<DirectWork*>(argument);
  MService* service = work->service_;
  const ServiceMessage item = static_cast<ServiceMessage&&>(work->item_);
  WorkerExit exit(service, &service->workersInside_, item);
  const std::unique_ptr<DirectWork> owned(work);
  const int32_t result = owned->Run();
  exit.Handled();
  return static_cast<uint32_t>(result);
}

}  // namespace pcs

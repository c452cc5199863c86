#include "pcs/threads/m_service.h"

#include <memory>

#include "pcs/common/allocation.h"
#include "pcs/common/byte_buffer.h"
#include "pcs/platform/thread.h"
#include "pcs/threads/message_block.h"
#include "pcs/threads/thread_lib.h"

namespace pcs {
namespace {

constexpr uint32_t kWorkItemFields = 4;
constexpr char kFrontDeskName[] = "MService::FrontDeskFunc()";
constexpr char kWorkerSuffix[] = "::WorkerFunc()";

ByteBuffer IdKey(uint32_t id) { return ByteBuffer(&id, sizeof id); }

// How a worker leaves, whether its handler returned, threw, or the worker is
// being ended: its work item goes, and a sender that got no answer gets 0.
// That second reply fails harmlessly when the handler has answered. It is
// made before anything that could end the thread, so that the count of
// workers inside always comes down.
class WorkerExit {
 public:
  WorkerExit(MService* service, std::atomic<int32_t>* inside)
      : service_(service), inside_(inside) {}
  ~WorkerExit() {
    // A destructor must not be a point where the thread is ended.
    platform::ThreadEndDeferral deferral;
    if (item_.FieldCount() != 0) service_->RemoveWork(item_);
    if (!handled_ && item_.FieldCount() != 0) {
      ReplyWithValue(item_.GetNumber(1), service_->FrontDeskId(), 0);
    }
    inside_->fetch_sub(1);  // the last touch of the service
  }
  WorkerExit(const WorkerExit&) = delete;
  WorkerExit& operator=(const WorkerExit&) = delete;

  ServiceMessage& Item() { return item_; }
  void Handled() { handled_ = true; }

 private:
  MService* service_;
  std::atomic<int32_t>* inside_;
  ServiceMessage item_;
  bool handled_ = false;
};

}  // namespace

MService::MService(const char* name) : name_(name) {}

int32_t MService::Start() {
  if (started_.load() != 0) return 0;
  auto* queue = NewObject<MessageQueue>(kWorkItemFields);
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
  const int32_t result = SendCommand(CMD_CONTROL, OP_STOP);
  DropWorkQueue();
  started_ = 0;
  stopping_ = 0;
  return result;
}

int32_t MService::SendWords(int32_t code, const uintptr_t* words) {
  if (stopping_.load() != 0 || code == 0) return 0;
  return SendRequest(frontDeskId_.load(), code, words);
}

int32_t MService::HandleRequest(uint32_t, int32_t, const uintptr_t*) { return 0; }

int32_t MService::Manager_StartUp() { return 1; }

int32_t MService::Manager_ShutDown() { return 1; }

int MService::KillWorkers() {
  MessageQueue* queue = workQueue_.load();
  if (queue == nullptr) return 1;
  std::unique_ptr<ServiceMessage[]> items;
  const uint32_t count = queue->TakeAll(&items);
  for (uint32_t i = 0; i < count; ++i) {
    ThreadLib::Terminate(items[i].GetNumber(0));
    ReplyWithValue(items[i].GetNumber(1), FrontDeskId(), 0);
  }
  return 1;
}

int MService::AddWork(const ServiceMessage& item) {
  MessageQueue* queue = workQueue_.load();
  return queue != nullptr ? queue->Insert(item) : 0;
}

int MService::RemoveWork(const ServiceMessage& item) {
  MessageQueue* queue = workQueue_.load();
  if (queue != nullptr) queue->Remove(0, item.GetField(0));
  return 1;
}

void MService::DropWorkQueue() { delete workQueue_.exchange(nullptr); }

void MService::WaitForWorkersToLeave() {
  // Workers that finished by themselves may still be on their way out of the
  // work table, which goes with the stop. Ending them takes microseconds.
  while (workersInside_.load() > 0) platform::ThreadSleep(1);
}

void MService::HandOut(uint32_t senderId, int32_t code, uintptr_t args) {
  const uint32_t desk = platform::CurrentThreadId();
  const uint32_t worker = ThreadLib::Create(WorkerFunc, this);
  if (worker == 0) {
    // Without a worker nobody would ever answer the sender.
    ReplyWithValue(senderId, desk, 0);
    return;
  }
  const ByteString workerName = name_ + kWorkerSuffix;
  ThreadLib::SetName(worker, workerName.Text());
  // Ids and the code are 4-byte numbers; the argument list's address is kept
  // pointer-sized.
  ServiceMessage item(kWorkItemFields);
  const bool made = item.SetNumber(0, worker) && item.SetNumber(1, senderId) &&
                    item.SetNumber(2, static_cast<uint32_t>(code)) &&
                    item.SetPointer(3, reinterpret_cast<const void*>(args));
  workersInside_.fetch_add(1);
  if (!made || !AddWork(item) || !ThreadLib::Resume(worker)) {
    RemoveWork(item);
    ThreadLib::Terminate(worker);  // it never ran
    workersInside_.fetch_sub(1);
    ReplyWithValue(senderId, desk, 0);
  }
}

uint32_t MService::FrontDeskFunc(void* argument) {
  auto* service = static_cast<MService*>(argument);
  const uint32_t self = platform::CurrentThreadId();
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
    const uintptr_t operation = reinterpret_cast<const uintptr_t*>(block.args)[0];
    if (operation == OP_START) {
      service->stopping_ = 0;
      ThreadLib::SetName(self, service->name_.Text());
      const int32_t result = service->Manager_StartUp();
      ReplyWithValue(sender, self, result);
      if (result == 0) return 0;
    } else if (operation == OP_STOP) {
      service->stopping_ = 1;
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
  auto* service = static_cast<MService*>(argument);
  WorkerExit exit(service, &service->workersInside_);
  // The front desk stored the item before it resumed this thread.
  exit.Item() = service->workQueue_.load()->Find(0, IdKey(platform::CurrentThreadId()));
  const ServiceMessage& item = exit.Item();
  // Without its item (no memory for the copy) it cannot know whom to serve;
  // the item stays for the stop to answer.
  if (item.FieldCount() != kWorkItemFields) return 0;
  const int32_t result =
      service->HandleRequest(item.GetNumber(1), static_cast<int32_t>(item.GetNumber(2)),
                             static_cast<const uintptr_t*>(item.GetPointer(3)));
  exit.Handled();
  return static_cast<uint32_t>(result);
}

}  // namespace pcs

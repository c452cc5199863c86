// pcs/threads/m_service.h
//
// A service whose front desk handles only the start and stop commands and
// runs every other request on a worker thread of its own, named after the
// service followed by "::WorkerFunc()". Workers run in parallel, without a
// limit. A handler answers its sender itself, with ThreadLib::ReplyFor on
// behalf of the front desk, since the sender waits on the front desk.
//
// Start and Stop block the calling thread, which must be registered with
// ThreadLib, until the front desk has answered; so does SendCommand until the
// request's handler has replied. Stop ends every worker still at work, and
// its sender gets 0. A worker whose handler throws, or that is ended, before
// it answered answers its sender with 0; one that throws is reported and ended
// by ThreadLib's entry wrapper. These answers on a handler's behalf go only to
// the request it served: a sender that was answered and has sent its next
// request meanwhile is never answered 0 for it.
//
// The destructor neither stops the service nor frees its work table: stop it first.
#pragma once

#include <atomic>
#include <cstdint>

#include "pcs/common/byte_string.h"
#include "pcs/common/service_message.h"
#include "pcs/threads/message_queue.h"
#include "pcs/threads/service_request.h"
#include "pcs/threads/work_item.h"

namespace pcs {

class MService {
 public:
  // A null name gives the empty name.
  explicit MService(const char* name);
  virtual ~MService() = default;
  MService(const MService&) = delete;
  MService& operator=(const MService&) = delete;

  // The start command's reply (nonzero: running); 0 when the service runs
  // already, its front desk could not be made, or Manager_StartUp refused.
  int32_t Start();
  // The stop command's reply; 1 when the service was not started. 0, with the
  // service left running as it was, when the stop command could not be
  // delivered (memory ran out) or another Stop is under way.
  int32_t Stop();

  // Sends (code, arguments...) to the front desk: the reply value, or 0 when
  // the code is 0, the service is not running (before Start has returned,
  // after Stop), it is stopping, or the send failed. A reply of 0
  // cannot be told from a failure. Arguments are numbers or addresses.
  template <class... Arguments>
  int32_t SendCommand(int32_t code, Arguments... arguments) {
    return WithRequestWords(
        [this](int32_t c, const uintptr_t* words) { return SendWords(c, words); }, code,
        arguments...);
  }

  // SendCommand for a caller that must not take its own code for an answer:
  // 0 also when the request was released unanswered (its front desk ended, or
  // could not take it in), where SendCommand gives the code back.
  template <class... Arguments>
  int32_t SendCommandAnswered(int32_t code, Arguments... arguments) {
    return WithRequestWords(
        [this](int32_t c, const uintptr_t* words) { return SendWords(c, words, true); }, code,
        arguments...);
  }

  uint32_t FrontDeskId() const { return frontDeskId_.load(); }

  // Work that a submitting thread hands straight to a worker of its own, past
  // the front desk: the worker is made held, Prepare runs on the submitting
  // thread with the worker's id, the worker is listed in the work table like
  // any other (Stop ends it) and started. It runs Run, and the work is
  // destroyed on the worker however it leaves.
  class DirectWork {
   public:
    DirectWork() = default;
    virtual ~DirectWork() = default;
    DirectWork(const DirectWork&) = delete;
    DirectWork& operator=(const DirectWork&) = delete;

    // On the submitting thread, before the worker runs; 0 refuses it.
    virtual int Prepare(uint32_t workerId) = 0;
    // On the submitting thread, when the worker could not be started after
    // Prepare agreed.
    virtual void Unprepare() = 0;
    // On the worker; the worker's exit code.
    virtual int32_t Run() = 0;

   private:
    friend class MService;
    MService* service_ = nullptr;
    ServiceMessage item_;
  };

  // Starts a worker for the work from the calling thread, which need not be
  // registered with ThreadLib: the worker's id once it has the work, which is
  // then the worker's; 0 when the service does not run or is stopping, or no
  // worker could be made or prepared, and the work is still the caller's,
  // unrun. Returns as soon as the worker is started; a Stop waits for the
  // starts under way.
  uint32_t StartWorker(DirectWork* work);

  // Runs in a worker; must answer senderId with ThreadLib::ReplyFor(senderId,
  // FrontDeskId(), block). The result becomes the worker's exit code.
  virtual int32_t HandleRequest(uint32_t senderId, int32_t code, const uintptr_t* args);
  // Run by the front desk on the start command; 0 refuses the start.
  virtual int32_t Manager_StartUp();
  // Run by the front desk on the stop command, after KillWorkers; its result
  // answers the stop command.
  virtual int32_t Manager_ShutDown();
  // Ends every worker that still has a work item and answers its sender with
  // 0. Returns 1.
  virtual int KillWorkers();
  // Stores a copy of a work item (pcs/threads/work_item.h). 1 when the item
  // was stored, 0 when memory ran out.
  virtual int AddWork(const ServiceMessage& item);
  // Removes the item whose worker's id equals the given item's. Returns 1.
  // Needs no memory.
  virtual int RemoveWork(const ServiceMessage& item);

  const ByteString& Name() const { return name_; }

 private:
  struct WorkerStart;

  static uint32_t FrontDeskFunc(void* service);
  static uint32_t WorkerFunc(void* start);
  static uint32_t DirectWorkerFunc(void* work);
  int32_t SendWords(int32_t code, const uintptr_t* words, bool answeredOnly = false);
  void HandOut(uint32_t senderId, int32_t code, uintptr_t args);
  void WaitForWorkersToLeave();
  void WaitForStartsToFinish();
  void DropWorkQueue();

  std::atomic<int32_t> started_{0};
  std::atomic<uint32_t> frontDeskId_{0};
  std::atomic<int32_t> stopping_{0};
  std::atomic<MessageQueue*> workQueue_{nullptr};
  ByteString name_;
  ByteString workerName_;  // the name followed by "::WorkerFunc()"
  // Workers between their creation and their last touch of workQueue_.
  std::atomic<int32_t> workersInside_{0};
  // Threads inside StartWorker; a stop ends workers only once none is.
  std::atomic<int32_t> starting_{0};
};

}  // namespace pcs

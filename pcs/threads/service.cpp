/*
 * Runs a service on a thread of its own: callers block in SendRequest while the front desk loop
 * receives their message, acts on it and replies. Start and stop travel as requests too, so they
 * queue with the others, and Manager_StartUp and Manager_ShutDown run on that thread. Callers
 * write started_; both sides write stopping_.
 */
#include "pcs/threads/service.h"

#include "pcs/platform/thread.h"
#include "pcs/threads/message_block.h"
#include "pcs/threads/thread_lib.h"

namespace pcs {
namespace {

constexpr char kFrontDeskName[] = "Service::FrontDeskFunc()";

}  // namespace

Service::Service(const char* name) : name_(name) {}

int32_t Service::Start() {
  if (started_.load() != 0) return 0;
  const uint32_t desk = ThreadLib::Create(FrontDeskFunc, this);
  frontDeskId_ = desk;
  ThreadLib::SetName(desk, kFrontDeskName);
  ThreadLib::Resume(desk);
  const uintptr_t words[] = {OP_START};
  uint32_t repliedBy = 0;
  // If the desk ends unanswered, this is CMD_CONTROL, 1, which would read as success; repliedBy is
  // then the caller's own id.
  int32_t result = SendRequest(desk, CMD_CONTROL, words, &repliedBy);
  // Released without an answer, the front desk has ended (its start threw).
  if (repliedBy != desk) result = 0;
  started_ = result;
  // A refused front desk ends by itself; one that never ran is ended here.
  if (result == 0 && desk != 0) ThreadLib::Terminate(desk);
  return result;
}

int32_t Service::Stop() {
  if (started_.load() == 0) return 1;
  const int32_t result = SendCommand(CMD_CONTROL, OP_STOP);
  started_ = 0;
  stopping_ = 0;
  return result;
}

int32_t Service::SendWords(int32_t code, const uintptr_t* words) {
  if (stopping_.load() != 0 || code == 0) return 0;
  return SendRequest(frontDeskId_.load(), code, words);
}

int32_t Service::HandleRequest(uint32_t, int32_t, const uintptr_t*) { return 0; }

int32_t Service::Manager_StartUp() { return 1; }

int32_t Service::Manager_ShutDown() { return 1; }

uint32_t Service::FrontDeskFunc(void* argument) {
  auto* service = static_cast<Service*>(argument);
  const uint32_t self = ThreadLib::CurrentId();
  MessageBlock block;
  if (!block.token.Created()) return 0;  // it could never receive
  for (;;) {
    const uint32_t sender = ThreadLib::Receive(&block);
    if (sender == 0) {
      if (ThreadLib::State(self) == THREAD_ENDED) return 0;
      continue;
    }
    // A command without arguments has null words, so SendCommand(5) is answered 0 and never
    // reaches HandleRequest.
    if (block.value == 0 || block.args == 0) {
      ReplyWithValue(sender, self, 0);
      continue;
    }
    const auto* words = reinterpret_cast<const uintptr_t*>(block.args);
    const uintptr_t operation = CommandArgs::Operation(words);
    // Word 0 decides, whatever the code: SendCommand(7, 1) also ends the front desk, so a
    // handler's own operations start at 2.
    if (operation == OP_START) {
      service->stopping_ = 0;
      ThreadLib::SetName(self, service->name_.Text());
      const int32_t result = service->Manager_StartUp();
      ReplyWithValue(sender, self, result);
      if (result == 0) return 0;
    } else if (operation == OP_STOP) {
      // Set before the shutdown work, so commands sent during it fail at once instead of queueing
      // for a thread about to end.
      service->stopping_ = 1;
      const int32_t result = service->Manager_ShutDown();
      ReplyWithValue(sender, self, result);
      return 1;
    } else {
      ReplyWithValue(sender, self, service->HandleRequest(sender, block.value, words));
    }
  }
}

}  // namespace pcs

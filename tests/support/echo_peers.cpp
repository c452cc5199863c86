#include "tests/support/echo_peers.h"

#include "pcs/threads/thread_lib.h"

namespace pcs::testing {

uint32_t EchoReceiver(void*) {
  for (;;) {
    MessageBlock block;
    const uint32_t sender = ThreadLib::Receive(&block);
    if (sender == 0) continue;
    // Read before the increment, which turns -1 into 0; the stop message still gets its answer.
    const bool stop = block.value == kEchoStop;
    block.value += 1;
    ThreadLib::Reply(sender, &block);
    if (stop) return 0;
  }
}

int32_t EchoMService::HandleRequest(uint32_t sender, int32_t, const uintptr_t* args) {
  MessageBlock block;
  block.value = static_cast<int32_t>(args[CommandArgs::kFirstArgument]) + 1;
  ThreadLib::ReplyFor(sender, FrontDeskId(), &block);
  return 0;
}

}  // namespace pcs::testing

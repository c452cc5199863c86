/*
 * Wraps requests and replies in MessageBlocks on the caller's stack, which works for a request
 * because Send returns only once the wait is over.
 */
#include "pcs/threads/service_request.h"

#include "pcs/threads/message_block.h"
#include "pcs/threads/thread_lib.h"

namespace pcs {

int32_t SendRequest(uint32_t frontDeskId, int32_t code, const uintptr_t* words,
                    uint32_t* repliedBy) {
  MessageBlock block;
  block.value = code;
  block.args = reinterpret_cast<uintptr_t>(words);
  const uint32_t replier = ThreadLib::Send(frontDeskId, &block);
  if (repliedBy != nullptr) *repliedBy = replier;
  // The reply is copied over the request in this block; without one, value still holds the code.
  return replier != 0 ? block.value : 0;
}

int ReplyWithValue(uint32_t senderId, uint32_t receivedBy, int32_t value) {
  MessageBlock block;
  block.value = value;
  block.args = 0;
  return ThreadLib::ReplyFor(senderId, receivedBy, &block);
}

int ReplyToRequest(uint32_t senderId, uint32_t receivedBy, uint32_t request, int32_t value) {
  MessageBlock block;
  block.value = value;
  block.args = 0;
  // A request number of 0 is refused, not taken as a wildcard.
  return ThreadLib::ReplyForRequest(senderId, receivedBy, request, &block);
}

}  // namespace pcs

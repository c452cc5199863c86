// pcs/threads/message_block.h
//
// The unit that ThreadLib's Send, Receive and Reply exchange, owned by the
// thread that declares it. Only peerId, value and args travel from block to
// block; the token stays with its block. It is used on a receiver's block to
// admit exactly one sender per blocking receive.
#pragma once

#include <cstdint>

#include "pcs/threads/semaphore.h"

namespace pcs {

struct MessageBlock {
  MessageBlock() = default;
  ~MessageBlock() { token.Close(); }
  MessageBlock(const MessageBlock&) = delete;
  MessageBlock& operator=(const MessageBlock&) = delete;

  Semaphore token{0, 1};
  uint32_t peerId = 0;  // the other party's thread id
  int32_t value = 0;    // a request's code, or a reply's value
  uintptr_t args = 0;   // a request's argument list: an address, so pointer-sized
};

}  // namespace pcs

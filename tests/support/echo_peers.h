// tests/support/echo_peers.h
//
// The two simplest partners of the thread library, shared by the stress test
// and the benchmarks: a receiver that answers every message with its value
// plus one, and an MService whose workers do the same for the second word of
// the argument list.
#pragma once

#include <cstdint>

#include "pcs/threads/m_service.h"

namespace pcs::testing {

// The value that makes EchoReceiver answer once more and return.
inline constexpr int32_t kEchoStop = -1;

// A ThreadLib thread function: receives and answers value + 1 until kEchoStop.
// An answer to a sender that was ended meanwhile fails harmlessly.
uint32_t EchoReceiver(void* unused);

class EchoMService : public MService {
 public:
  explicit EchoMService(const char* name = "Echo") : MService(name) {}
  // Answers its command's first argument + 1 for the front desk.
  int32_t HandleRequest(uint32_t sender, int32_t code, const uintptr_t* args) override;
};

}  // namespace pcs::testing

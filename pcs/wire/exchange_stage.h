// pcs/wire/exchange_stage.h
//
// Named points of an exchange at which a test can hold the thread that runs
// it, for instance to end the thread right there and see what it leaves. The
// exchange reports each point it passes to a hook that tests install; without
// a hook a report costs one atomic load.
#pragma once

#include <atomic>

namespace pcs {

enum class ExchangeStage {
  kSizing,     // the spool file is open and sized, not yet closed
  kMapping,    // the spool file is open and mapped, not yet handed to the exchange
  kReceiving,  // the body area is ready; before each receive of the body
  kDelivered,  // the reply callback has returned; the body area is not yet released
};

// Called on the exchange's thread at every stage it passes.
using ExchangeStageHook = void (*)(ExchangeStage stage);

// For tests: installs the hook (null removes it) and returns the one it
// replaces. Install it before the exchange's thread starts.
ExchangeStageHook SetExchangeStageHook(ExchangeStageHook hook);

namespace exchange_stage_internal {
extern std::atomic<ExchangeStageHook> hook;
}  // namespace exchange_stage_internal

inline void ReachStage(ExchangeStage stage) {
  if (ExchangeStageHook hook = exchange_stage_internal::hook.load(std::memory_order_acquire)) {
    hook(stage);
  }
}

}  // namespace pcs

/*
 * Keeps the one process-wide hook that ReachStage loads, replacing it in one atomic swap.
 */
#include "pcs/wire/exchange_stage.h"

namespace pcs {

namespace exchange_stage_internal {
std::atomic<ExchangeStageHook> hook{nullptr};
}  // namespace exchange_stage_internal

ExchangeStageHook SetExchangeStageHook(ExchangeStageHook hook) {
  return exchange_stage_internal::hook.exchange(hook);
}

}  // namespace pcs

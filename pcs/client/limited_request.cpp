#include "pcs/client/limited_request.h"

#include <cstdint>

namespace pcs {

LimitedRequest::LimitedRequest(uint32_t connectMs, uint32_t byteMs) {
  if (connectMs != 0) limits_.connectMs = connectMs;
  // A wait is at most INT32_MAX ms long: longer ones are as good as none.
  const uint32_t byte = byteMs != 0 ? byteMs : kDesignByteLimitMs;
  const int32_t wait = byte > INT32_MAX ? -1 : static_cast<int32_t>(byte);
  limits_.headByteMs = wait;
  limits_.bodyByteMs = wait;
}

RequestLimits LimitsOf(const CPCSRequest& request) {
  const auto* limited = dynamic_cast<const LimitedRequest*>(&request);
  return limited != nullptr ? limited->Limits() : RequestLimits();
}

}  // namespace pcs

// pcs/client/limited_request.h
//
// A request that carries limits of its own for its connect and for the wait
// for each reply byte, as the C interface hands them in; every other request
// keeps the design's limits. The worker asks LimitsOf which apply.
#pragma once

#include <cstdint>

#include "pcs/pcs_client.h"

namespace pcs {

// The design's limits.
inline constexpr uint32_t kDesignConnectLimitMs = 30000;
inline constexpr uint32_t kDesignByteLimitMs = 60000;

struct RequestLimits {
  uint32_t connectMs = kDesignConnectLimitMs;
  // The wait for each byte of the reply head; the body's bytes are waited for
  // without a limit unless bodyByteMs is not negative.
  int32_t headByteMs = static_cast<int32_t>(kDesignByteLimitMs);
  int32_t bodyByteMs = -1;
};

class LimitedRequest : public CPCSRequest {
 public:
  // 0 for a limit means the design's value. The byte limit then covers the
  // body's bytes as well as the head's.
  LimitedRequest(uint32_t connectMs, uint32_t byteMs);

  RequestLimits Limits() const { return limits_; }

 private:
  RequestLimits limits_;
};

// The limits that apply to the request.
RequestLimits LimitsOf(const CPCSRequest& request);

}  // namespace pcs

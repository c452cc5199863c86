#include "pcs/platform/hash.h"

#include "pcs/platform/backend.h"

namespace pcs::platform {

uint32_t HashBytes(HashAlgorithm algorithm, const void* bytes, uint32_t count, uint8_t* digest) {
  if ((bytes == nullptr && count != 0) || digest == nullptr) return 0;
  // The system's calls want a buffer even for no bytes.
  static constexpr uint8_t kNothing = 0;
  const uint32_t length =
      backend::HashDigest(algorithm, bytes != nullptr ? bytes : &kNothing, count, digest);
  return length <= kHashMaxLength ? length : 0;
}

}  // namespace pcs::platform

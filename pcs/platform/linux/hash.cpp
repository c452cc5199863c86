#include "pcs/platform/hash.h"

#include <openssl/evp.h>

namespace pcs::platform {

uint32_t HashBytes(HashAlgorithm algorithm, const void* bytes, uint32_t count, uint8_t* digest) {
  if ((bytes == nullptr && count != 0) || digest == nullptr) return 0;
  const EVP_MD* type = algorithm == HashAlgorithm::kMd5 ? EVP_md5() : EVP_sha256();
  unsigned int length = 0;
  if (type == nullptr || EVP_Digest(bytes, count, digest, &length, type, nullptr) != 1) return 0;
  return length <= kHashMaxLength ? length : 0;
}

}  // namespace pcs::platform

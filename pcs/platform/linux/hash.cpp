/*
 * Computes a digest with one OpenSSL call; anything but kMd5 is hashed as SHA-256, and a failure
 * gives length 0.
 */
#include <openssl/evp.h>

#include "pcs/platform/backend.h"

namespace pcs::platform::backend {

uint32_t HashDigest(HashAlgorithm algorithm, const void* bytes, uint32_t count, uint8_t* digest) {
  const EVP_MD* type = algorithm == HashAlgorithm::kMd5 ? EVP_md5() : EVP_sha256();
  unsigned int length = 0;
  if (type == nullptr || EVP_Digest(bytes, count, digest, &length, type, nullptr) != 1) return 0;
  return length;
}

}  // namespace pcs::platform::backend

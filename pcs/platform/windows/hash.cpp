// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include "pcs/platform/backend.h"

namespace pcs::platform::backend {
namespace {

// Each handle closes itself on every way out.
class AlgorithmHold {
 public:
  explicit AlgorithmHold(LPCWSTR name) {
    // A negative status is a failure. The handle is then set to null, which makes the destructor
    // skip the close and tells the caller through Get().
    if (BCryptOpenAlgorithmProvider(&handle_, name, nullptr, 0) < 0) handle_ = nullptr;
  }
  ~AlgorithmHold() {
    if (handle_ != nullptr) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  AlgorithmHold(const AlgorithmHold&) = delete;
  AlgorithmHold& operator=(const AlgorithmHold&) = delete;
  BCRYPT_ALG_HANDLE Get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

class HashHold {
 public:
  explicit HashHold(BCRYPT_ALG_HANDLE algorithm) {
    // With no buffer given for the hash object, the system allocates it and frees it in
    // BCryptDestroyHash. No key is passed, so this is a plain hash.
    if (BCryptCreateHash(algorithm, &handle_, nullptr, 0, nullptr, 0, 0) < 0) handle_ = nullptr;
  }
  ~HashHold() {
    if (handle_ != nullptr) BCryptDestroyHash(handle_);
  }
  HashHold(const HashHold&) = delete;
  HashHold& operator=(const HashHold&) = delete;
  BCRYPT_HASH_HANDLE Get() const { return handle_; }

 private:
  BCRYPT_HASH_HANDLE handle_ = nullptr;
};

}  // namespace

// Returns the digest's length, 16 bytes for MD5 and 32 for SHA-256, or 0 on failure; `digest` must
// have room for that many.
uint32_t HashDigest(HashAlgorithm algorithm, const void* bytes, uint32_t count, uint8_t* digest) {
  const bool md5 = algorithm == HashAlgorithm::kMd5;
  const ULONG length = md5 ? 16 : 32;
  const AlgorithmHold provider(md5 ? BCRYPT_MD5_ALGORITHM : BCRYPT_SHA256_ALGORITHM);
  if (provider.Get() == nullptr) return 0;
  // Declared after the provider, so it is destroyed before the provider it was made from is
  // closed.
  const HashHold hash(provider.Get());
  if (hash.Get() == nullptr) return 0;
  // The system's interface takes a writable pointer, though it only reads.
  auto* input = static_cast<PUCHAR>(const_cast<void*>(bytes));
  // Empty input skips this call, so `bytes` is not used then, and the finish below gives the
  // digest of no data.
  if (count != 0 && BCryptHashData(hash.Get(), input, count, 0) < 0) return 0;
  if (BCryptFinishHash(hash.Get(), digest, length, 0) < 0) return 0;
  return length;
}

}  // namespace pcs::platform::backend

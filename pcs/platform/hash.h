// pcs/platform/hash.h
//
// Message digests from the system's cryptographic library, for the Digest
// credentials a proxy may ask for. Safe to call from many threads at once.
#pragma once

#include <cstdint>

namespace pcs::platform {

enum class HashAlgorithm {
  kMd5,     // 16 bytes
  kSha256,  // 32 bytes
};

// The longest digest of any algorithm, in bytes.
inline constexpr uint32_t kHashMaxLength = 32;

// The digest of `count` bytes into `digest` (room for kHashMaxLength bytes).
// Its length in bytes, or 0 when the system could not compute it.
uint32_t HashBytes(HashAlgorithm algorithm, const void* bytes, uint32_t count, uint8_t* digest);

}  // namespace pcs::platform

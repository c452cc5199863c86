/*
 * Translates between SocketAddress, with its host-order IPv4 address and port, and the system's
 * network-order records. One direction fills a sockaddr_storage for a call and reads a port back
 * from one; the other prepares a resolver's hints and turns its answer list into an array. Both
 * directions go through the same two byte helpers, and no state is kept between calls.
 */
#include "pcs/platform/system_address.h"

#include <cstring>

namespace pcs::platform::backend {
namespace {

// Addresses and ports are in network order (most significant byte first) in
// the system's records. The bytes are placed here rather than by the system's
// conversions, which on Windows are calls into the socket library.
void PutNetworkOrder(uint32_t value, uint8_t* bytes, int count) {
  // Filled from the last byte back, whatever the processor's byte order: port 8080 (0x1F90) with
  // count 2 becomes 0x1F, 0x90.
  for (int i = count - 1; i >= 0; --i) {
    bytes[i] = static_cast<uint8_t>(value & 0xFFu);
    value >>= 8;
  }
}

uint32_t NetworkOrderValue(const uint8_t* bytes, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

socklen_t SystemAddress(const SocketAddress& address, uint16_t port, sockaddr_storage* out) {
  *out = sockaddr_storage{};
  // Any family other than kSocketIPv6 is written as IPv4.
  if (address.family == kSocketIPv6) {
    auto* peer = reinterpret_cast<sockaddr_in6*>(out);
    peer->sin6_family = AF_INET6;
    PutNetworkOrder(port, reinterpret_cast<uint8_t*>(&peer->sin6_port), 2);
    std::memcpy(&peer->sin6_addr, address.ipv6, sizeof address.ipv6);
    peer->sin6_scope_id = address.scope;
    return static_cast<socklen_t>(sizeof(sockaddr_in6));
  }
  auto* peer = reinterpret_cast<sockaddr_in*>(out);
  peer->sin_family = AF_INET;
  PutNetworkOrder(port, reinterpret_cast<uint8_t*>(&peer->sin_port), 2);
  PutNetworkOrder(address.ipv4, reinterpret_cast<uint8_t*>(&peer->sin_addr), 4);
  return static_cast<socklen_t>(sizeof(sockaddr_in));
}

uint16_t SystemAddressPort(const sockaddr_storage& address) {
  // The port sits at the same place in both families' addresses.
  const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(&address);
  return static_cast<uint16_t>(
      NetworkOrderValue(reinterpret_cast<const uint8_t*>(&ipv4->sin_port), 2));
}

addrinfo ResolverHints(int32_t family, bool numericOnly) {
  addrinfo hints{};
  hints.ai_family = family == kSocketIPv4 ? AF_INET : family == kSocketIPv6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (numericOnly) hints.ai_flags = AI_NUMERICHOST;
  return hints;
}

uint32_t ReadResolverAnswer(const addrinfo* found, SocketAddress* out, uint32_t room) {
  uint32_t count = 0;
  // Room is tested before an entry is read, so `out` is never overrun and a room of 0 gives 0.
  for (const addrinfo* entry = found; entry != nullptr && count < room; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    SocketAddress address;
    if (entry->ai_family == AF_INET) {
      sockaddr_in ipv4{};
      // Copied into a record of its own type, so no field is read through a cast pointer.
      std::memcpy(&ipv4, entry->ai_addr, sizeof ipv4);
      address.ipv4 = NetworkOrderValue(reinterpret_cast<const uint8_t*>(&ipv4.sin_addr), 4);
    } else if (entry->ai_family == AF_INET6) {
      sockaddr_in6 ipv6{};
      std::memcpy(&ipv6, entry->ai_addr, sizeof ipv6);
      address.family = kSocketIPv6;
      std::memcpy(address.ipv6, &ipv6.sin6_addr, sizeof address.ipv6);
      address.scope = ipv6.sin6_scope_id;
    } else {
      continue;
    }
    // Only converted entries advance the count, so skipped ones leave no gaps in `out`.
    out[count++] = address;
  }
  return count;
}

}  // namespace pcs::platform::backend

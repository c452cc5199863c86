// pcs/platform/system_address.h
//
// The socket records that both systems' socket interfaces share (sockaddr_in,
// sockaddr_in6 and a resolver's addrinfo list), read and written once for the
// backends' calls. Nothing here calls the system. The system's declarations
// come from the backend's system_sockets.h. Nothing outside pcs/platform
// includes this.
#pragma once

#include <cstdint>

#include "pcs/platform/socket.h"
#include "system_sockets.h"

namespace pcs::platform::backend {

// The system's form of the address with the port; its length.
socklen_t SystemAddress(const SocketAddress& address, uint16_t port, sockaddr_storage* out);

// The port of an address in the system's form, of either family.
uint16_t SystemAddressPort(const sockaddr_storage& address);

// What a resolver is asked for stream sockets: the addresses of the family
// (kSocketIPv4, kSocketIPv6; any other value: both), and with numericOnly a
// host written as an address alone, without a lookup.
addrinfo ResolverHints(int32_t family, bool numericOnly);

// At most `room` of the IPv4 and IPv6 addresses of a resolver's answer, in
// its order: their count. Entries of other families are passed over.
uint32_t ReadResolverAnswer(const addrinfo* found, SocketAddress* out, uint32_t room);

}  // namespace pcs::platform::backend

// pcs/platform/name_lookup.h
//
// Turns a host given as text into one IPv4 address (host order, as in
// socket.h). Safe to call from many threads at once.
#pragma once

#include <cstdint>

namespace pcs::platform {

// A dotted IPv4 address in any form the classic address parser reads
// ("127.0.0.1", "127.1", "0x7f.0.0.1") is taken as it is, without a lookup;
// "255.255.255.255", which that parser cannot tell from its failure value, and
// everything else is looked up as a name with the thread-safe resolver, and
// the first IPv4 address it gives is taken. 1 with the address set, 0 when the
// host is null, empty or has no IPv4 address.
int LookUpIPv4(const char* host, uint32_t* address);

}  // namespace pcs::platform

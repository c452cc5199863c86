// pcs/platform/name_lookup.h
//
// Turns a host given as text into one IPv4 address (host order, as in
// socket.h). Safe to call from many threads at once.
//
// A dotted IPv4 address in any form the classic address parser reads
// ("127.0.0.1", "127.1", "0x7f.0.0.1") is taken as it is, without a lookup;
// "255.255.255.255", which that parser cannot tell from its failure value, and
// everything else is looked up as a name with the thread-safe resolver, and
// the first IPv4 address it gives is taken.
#pragma once

#include <cstdint>

#include "pcs/platform/socket.h"

namespace pcs::platform {

// Looks the host up and waits for the resolver as long as it takes. 1 with the
// address set, 0 when the host is null, empty or has no IPv4 address.
int LookUpIPv4(const char* host, uint32_t* address);

// A lookup that runs on a thread of its own, so that its caller can wait for
// it in steps and give it up at any moment (a resolver that does not answer
// takes many seconds to give up itself).
struct NameLookupObject;
using NameLookupHandle = NameLookupObject*;

// Starts looking the host up. 1 with the address set and no lookup made (a
// dotted address); 0 with *lookup set: under way; -1 when the host is null or
// empty, or no lookup could be started (no memory, no thread).
int NameLookupStart(const char* host, uint32_t* address, NameLookupHandle* lookup);

// Waits at most limitMs for the lookup (0 only looks). 1 with the address
// set; -1 when the name has no IPv4 address; 0 not yet. A blocking point: the
// thread may be ended here (the handle is then still the caller's to end).
int NameLookupWait(NameLookupHandle lookup, int32_t limitMs, uint32_t* address);

// Gives the lookup up and frees the handle; one still running finishes on its
// own thread, which then frees what it used. Never a point at which the
// calling thread is ended. A null handle is ignored.
void NameLookupEnd(NameLookupHandle lookup);

// ---- Both families ---------------------------------------------------------

// The most addresses of one name that a lookup keeps.
inline constexpr uint32_t kMostAddresses = 16;

// A host written as an address: dotted IPv4 as above, or IPv6 in its text
// form, bare or in brackets ("[::1]"). 1 with the address, 0 when the host is
// not one.
int ReadLiteralAddress(const char* host, SocketAddress* address);

// As NameLookupStart, for every address of the name, IPv6 and IPv4, in the
// resolver's order: 1 with a literal address as out[0] and *count 1, no
// lookup made; 0 under way; -1 as there. `out` has room for kMostAddresses.
int NameLookupStartAll(const char* host, SocketAddress* out, uint32_t* count,
                       NameLookupHandle* lookup);

// As NameLookupWait: 1 with the addresses and their count; -1 none; 0 not yet.
int NameLookupWaitAll(NameLookupHandle lookup, int32_t limitMs, SocketAddress* out,
                      uint32_t* count);

}  // namespace pcs::platform

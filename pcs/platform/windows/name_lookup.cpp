#include <process.h>

#include "pcs/platform/backend.h"
#include "pcs/platform/system_address.h"
#include "pcs/platform/windows/socket_layer.h"

namespace pcs::platform::backend {
namespace {

constexpr unsigned kLookupStackReservation = 256u << 10;

unsigned __stdcall RunLookup(void* lookup) {
  NameLookupRun(static_cast<NameLookupHandle>(lookup));
  return 0;
}

uint32_t Resolve(const char* host, const addrinfo& hints, SocketAddress* out, uint32_t room) {
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0) return 0;
  const uint32_t count = ReadResolverAnswer(found, out, room);
  freeaddrinfo(found);
  return count;
}

}  // namespace

int NameServiceReady() { return SocketLayerReady() ? 1 : 0; }

int DottedIPv4(const char* host, uint32_t* address) {
  const unsigned long dotted = inet_addr(host);
  if (dotted == INADDR_NONE) return 0;
  *address = ntohl(dotted);
  return 1;
}

int LiteralIPv6(const char* text, SocketAddress* address) {
  return Resolve(text, ResolverHints(kSocketIPv6, true), address, 1) == 1 ? 1 : 0;
}

uint32_t ResolveAll(const char* host, int32_t family, SocketAddress* out, uint32_t room) {
  return Resolve(host, ResolverHints(family, false), out, room);
}

int NameLookupThreadStart(NameLookupHandle lookup) {
  // A lookup needs little stack; one per request under way must not crowd a
  // 32-bit address space.
  const uintptr_t thread = _beginthreadex(nullptr, kLookupStackReservation, &RunLookup, lookup,
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) return 0;
  // The thread frees what it used by itself; nobody waits for it.
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  return 1;
}

}  // namespace pcs::platform::backend

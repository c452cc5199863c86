#include "pcs/platform/name_lookup.h"

#include <cstring>

#include "pcs/platform/backend.h"
#include "pcs/platform/thread.h"

namespace pcs::platform {

int LookUpIPv4(const char* host, uint32_t* address) {
  if (host == nullptr || *host == '\0' || address == nullptr) return 0;
  if (backend::NameServiceReady() == 0) return 0;
  if (backend::DottedIPv4(host, address) != 0) return 1;
  return backend::ResolveIPv4(host, address);
}

int NameLookupStart(const char* host, uint32_t* address, NameLookupHandle* lookup) {
  if (host == nullptr || *host == '\0' || address == nullptr || lookup == nullptr) return -1;
  *lookup = nullptr;
  if (backend::NameServiceReady() == 0) return -1;
  if (backend::DottedIPv4(host, address) != 0) return 1;
  return backend::NameLookupBegin(host, lookup);
}

int NameLookupWait(NameLookupHandle lookup, int32_t limitMs, uint32_t* address) {
  if (lookup == nullptr || address == nullptr) return -1;
  SocketAddress found[kMostAddresses];
  uint32_t count = 0;
  const int outcome = NameLookupWaitAll(lookup, limitMs, found, &count);
  if (outcome != 1) return outcome;
  // Only an IPv4 address will do here.
  for (uint32_t i = 0; i < count; ++i) {
    if (found[i].family == kSocketIPv4) {
      *address = found[i].ipv4;
      return 1;
    }
  }
  return -1;
}

int ReadLiteralAddress(const char* host, SocketAddress* address) {
  if (host == nullptr || *host == '\0' || address == nullptr) return 0;
  if (backend::NameServiceReady() == 0) return 0;
  uint32_t ipv4 = 0;
  if (backend::DottedIPv4(host, &ipv4) != 0) {
    *address = IPv4SocketAddress(ipv4);
    return 1;
  }
  char bare[64];
  const size_t length = std::strlen(host);
  if (host[0] == '[') {
    // Only the whole of "[...]" is one; the brackets are not part of the address.
    if (length < 3 || host[length - 1] != ']' || length - 2 >= sizeof bare) return 0;
    std::memcpy(bare, host + 1, length - 2);
    bare[length - 2] = '\0';
    return backend::LiteralIPv6(bare, address);
  }
  return std::strchr(host, ':') != nullptr ? backend::LiteralIPv6(host, address) : 0;
}

int NameLookupStartAll(const char* host, SocketAddress* out, uint32_t* count,
                       NameLookupHandle* lookup) {
  if (host == nullptr || *host == '\0' || out == nullptr || count == nullptr || lookup == nullptr) {
    return -1;
  }
  *lookup = nullptr;
  *count = 0;
  if (backend::NameServiceReady() == 0) return -1;
  if (ReadLiteralAddress(host, out)) {
    *count = 1;
    return 1;
  }
  // A host in brackets that is no address is no name either.
  if (host[0] == '[') return -1;
  return backend::NameLookupBegin(host, lookup);
}

int NameLookupWaitAll(NameLookupHandle lookup, int32_t limitMs, SocketAddress* out,
                      uint32_t* count) {
  if (lookup == nullptr || out == nullptr || count == nullptr) return -1;
  if (limitMs > 0) ThreadBlockingPoint();
  return backend::NameLookupAwaitAll(lookup, limitMs, out, count);
}

void NameLookupEnd(NameLookupHandle lookup) {
  if (lookup != nullptr) backend::NameLookupDrop(lookup);
}

}  // namespace pcs::platform

#include "pcs/platform/name_lookup.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "pcs/common/allocation.h"
#include "pcs/platform/backend.h"
#include "pcs/platform/semaphore.h"
#include "pcs/platform/thread.h"

namespace pcs::platform {

// Shared by the caller and the lookup's thread; the last of the two to let go
// frees it. The thread writes the addresses and their count before `outcome`
// and releases `finished` after it, once.
struct NameLookupObject {
  std::atomic<int32_t> references{2};
  std::atomic<int> outcome{0};  // 0 under way, 1 found, -1 no address
  SemaphoreHandle finished = nullptr;
  SocketAddress addresses[kMostAddresses];
  uint32_t count = 0;
  char* host = nullptr;
};

namespace {

void Unreference(NameLookupObject* lookup) {
  if (lookup->references.fetch_sub(1) != 1) return;
  SemaphoreClose(lookup->finished);
  delete[] lookup->host;
  delete lookup;
}

// Starts the lookup's own thread, which nobody waits for: 0 with *lookup set,
// -1 when memory or a thread could not be had.
int BeginLookup(const char* host, NameLookupHandle* lookup) {
  auto* made = NewObject<NameLookupObject>();
  if (made == nullptr) return -1;
  made->host = NewTextCopy(host);
  made->finished = SemaphoreCreate(0, 1);
  if (made->host == nullptr || made->finished == nullptr ||
      backend::NameLookupThreadStart(made) == 0) {
    // No thread holds a share of it.
    made->references = 1;
    Unreference(made);
    return -1;
  }
  *lookup = made;
  return 0;
}

}  // namespace

void backend::NameLookupRun(NameLookupHandle lookup) {
  lookup->count = backend::ResolveAll(lookup->host, 0, lookup->addresses, kMostAddresses);
  lookup->outcome.store(lookup->count > 0 ? 1 : -1);
  SemaphoreRelease(lookup->finished);
  Unreference(lookup);
}

int LookUpIPv4(const char* host, uint32_t* address) {
  if (host == nullptr || *host == '\0' || address == nullptr) return 0;
  if (backend::NameServiceReady() == 0) return 0;
  if (backend::DottedIPv4(host, address) != 0) return 1;
  SocketAddress found;
  if (backend::ResolveAll(host, kSocketIPv4, &found, 1) == 0) return 0;
  *address = found.ipv4;
  return 1;
}

int NameLookupStart(const char* host, uint32_t* address, NameLookupHandle* lookup) {
  if (host == nullptr || *host == '\0' || address == nullptr || lookup == nullptr) return -1;
  *lookup = nullptr;
  if (backend::NameServiceReady() == 0) return -1;
  if (backend::DottedIPv4(host, address) != 0) return 1;
  return BeginLookup(host, lookup);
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
  return BeginLookup(host, lookup);
}

int NameLookupWaitAll(NameLookupHandle lookup, int32_t limitMs, SocketAddress* out,
                      uint32_t* count) {
  if (lookup == nullptr || out == nullptr || count == nullptr) return -1;
  if (limitMs > 0) {
    ThreadBlockingPoint();
    // The one count is taken by the first wait that sees the end; every later
    // one finds the outcome.
    if (lookup->outcome.load() == 0)
      SemaphoreWait(lookup->finished, static_cast<uint32_t>(limitMs));
  }
  const int outcome = lookup->outcome.load();
  if (outcome == 1) {
    std::copy(lookup->addresses, lookup->addresses + lookup->count, out);
    *count = lookup->count;
  }
  return outcome;
}

void NameLookupEnd(NameLookupHandle lookup) {
  if (lookup != nullptr) Unreference(lookup);
}

}  // namespace pcs::platform

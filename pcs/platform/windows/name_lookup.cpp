#include <process.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstring>

#include "pcs/common/allocation.h"
#include "pcs/platform/backend.h"
#include "pcs/platform/thread.h"
#include "pcs/platform/windows/endable_wait.h"
#include "pcs/platform/windows/socket_layer.h"

namespace pcs::platform {
namespace {

constexpr unsigned kLookupStackReservation = 256u << 10;

}  // namespace

namespace backend {

int NameServiceReady() { return SocketLayerReady() ? 1 : 0; }

int DottedIPv4(const char* host, uint32_t* address) {
  const unsigned long dotted = inet_addr(host);
  if (dotted == INADDR_NONE) return 0;
  *address = ntohl(dotted);
  return 1;
}

int ResolveIPv4(const char* host, uint32_t* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return 0;
  int result = 0;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, entry->ai_addr, sizeof ipv4);
    *address = ntohl(ipv4.sin_addr.s_addr);
    result = 1;
    break;
  }
  freeaddrinfo(found);
  return result;
}

int LiteralIPv6(const char* text, SocketAddress* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(text, nullptr, &hints, &found) != 0 || found == nullptr) return 0;
  int result = 0;
  if (found->ai_family == AF_INET6 && found->ai_addr != nullptr) {
    sockaddr_in6 ipv6{};
    std::memcpy(&ipv6, found->ai_addr, sizeof ipv6);
    *address = SocketAddress();
    address->family = kSocketIPv6;
    std::memcpy(address->ipv6, &ipv6.sin6_addr, sizeof address->ipv6);
    address->scope = ipv6.sin6_scope_id;
    result = 1;
  }
  freeaddrinfo(found);
  return result;
}

uint32_t ResolveAll(const char* host, SocketAddress* out, uint32_t room) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return 0;
  uint32_t count = 0;
  for (const addrinfo* entry = found; entry != nullptr && count < room; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    SocketAddress address;
    if (entry->ai_family == AF_INET) {
      sockaddr_in ipv4{};
      std::memcpy(&ipv4, entry->ai_addr, sizeof ipv4);
      address.ipv4 = ntohl(ipv4.sin_addr.s_addr);
    } else if (entry->ai_family == AF_INET6) {
      sockaddr_in6 ipv6{};
      std::memcpy(&ipv6, entry->ai_addr, sizeof ipv6);
      address.family = kSocketIPv6;
      std::memcpy(address.ipv6, &ipv6.sin6_addr, sizeof address.ipv6);
      address.scope = ipv6.sin6_scope_id;
    } else {
      continue;
    }
    out[count++] = address;
  }
  freeaddrinfo(found);
  return count;
}

}  // namespace backend

// Shared by the caller and the lookup's thread; the last of the two to let go
// frees it. `outcome` and `address` are written before `finished` is set.
struct NameLookupObject {
  std::atomic<int32_t> references{2};
  HANDLE finished = nullptr;    // manual reset: set once the lookup has ended
  std::atomic<int> outcome{0};  // 0 under way, 1 found, -1 no address
  SocketAddress addresses[kMostAddresses];
  uint32_t count = 0;
  char* host = nullptr;
};

namespace {

void Unreference(NameLookupObject* lookup) {
  if (lookup->references.fetch_sub(1) != 1) return;
  if (lookup->finished != nullptr) CloseHandle(lookup->finished);
  delete[] lookup->host;
  delete lookup;
}

unsigned __stdcall RunLookup(void* argument) {
  auto* lookup = static_cast<NameLookupObject*>(argument);
  lookup->count = backend::ResolveAll(lookup->host, lookup->addresses, kMostAddresses);
  lookup->outcome.store(lookup->count > 0 ? 1 : -1);
  SetEvent(lookup->finished);
  Unreference(lookup);
  return 0;
}

}  // namespace

int backend::NameLookupBegin(const char* host, NameLookupHandle* lookup) {
  auto* made = NewObject<NameLookupObject>();
  if (made == nullptr) return -1;
  const size_t length = std::strlen(host);
  made->host = NewArray<char>(length + 1);
  made->finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (made->host == nullptr || made->finished == nullptr) {
    made->references = 1;
    Unreference(made);
    return -1;
  }
  std::memcpy(made->host, host, length + 1);
  // A lookup needs little stack; one per request under way must not crowd a
  // 32-bit address space.
  const uintptr_t thread = _beginthreadex(nullptr, kLookupStackReservation, &RunLookup, made,
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    made->references = 1;
    Unreference(made);
    return -1;
  }
  // The thread frees what it used by itself; nobody waits for it.
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  *lookup = made;
  return 0;
}

int backend::NameLookupAwaitAll(NameLookupHandle lookup, int32_t limitMs, SocketAddress* out,
                                uint32_t* count) {
  if (limitMs > 0) {
    EndableWait(&lookup->finished, 1, static_cast<DWORD>(limitMs));
  }
  const int outcome = lookup->outcome.load();
  if (outcome == 1) {
    std::memcpy(out, lookup->addresses, sizeof(SocketAddress) * lookup->count);
    *count = lookup->count;
  }
  return outcome;
}

void backend::NameLookupDrop(NameLookupHandle lookup) { Unreference(lookup); }

}  // namespace pcs::platform

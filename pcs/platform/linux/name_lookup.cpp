#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "pcs/common/allocation.h"
#include "pcs/platform/backend.h"
#include "pcs/platform/thread.h"

namespace pcs::platform {

namespace backend {

int NameServiceReady() { return 1; }

int DottedIPv4(const char* host, uint32_t* address) {
  const in_addr_t dotted = inet_addr(host);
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
  in6_addr parsed{};
  if (inet_pton(AF_INET6, text, &parsed) != 1) return 0;
  *address = SocketAddress();
  address->family = kSocketIPv6;
  std::memcpy(address->ipv6, &parsed, sizeof address->ipv6);
  return 1;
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

namespace {

timespec DeadlineAfter(int32_t limitMs) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const long long nanos =
      static_cast<long long>(deadline.tv_nsec) + static_cast<long long>(limitMs % 1000) * 1000000LL;
  deadline.tv_sec +=
      static_cast<time_t>(limitMs / 1000) + static_cast<time_t>(nanos / 1000000000LL);
  deadline.tv_nsec = static_cast<long>(nanos % 1000000000LL);
  return deadline;
}

}  // namespace

// Shared by the caller and the lookup's thread; the last of the two to let go
// frees it. `outcome` and `address` are guarded by `mutex`.
struct NameLookupObject {
  std::atomic<int32_t> references{2};
  pthread_mutex_t mutex;
  pthread_cond_t finished;
  int outcome = 0;  // 0 under way, 1 found, -1 no address
  SocketAddress addresses[kMostAddresses];
  uint32_t count = 0;
  char* host = nullptr;
};

namespace {

void Unreference(NameLookupObject* lookup) {
  if (lookup->references.fetch_sub(1) != 1) return;
  pthread_cond_destroy(&lookup->finished);
  pthread_mutex_destroy(&lookup->mutex);
  delete[] lookup->host;
  delete lookup;
}

void* RunLookup(void* argument) {
  auto* lookup = static_cast<NameLookupObject*>(argument);
  SocketAddress found[kMostAddresses];
  const uint32_t count = backend::ResolveAll(lookup->host, found, kMostAddresses);
  pthread_mutex_lock(&lookup->mutex);
  lookup->outcome = count > 0 ? 1 : -1;
  std::copy(found, found + count, lookup->addresses);
  lookup->count = count;
  pthread_cond_broadcast(&lookup->finished);
  pthread_mutex_unlock(&lookup->mutex);
  Unreference(lookup);
  return nullptr;
}

// The condition wait takes the mutex back before a thread being ended
// unwinds out of it; this gives it up on that way too.
class LookupHold {
 public:
  explicit LookupHold(NameLookupObject* lookup) : lookup_(lookup) {
    pthread_mutex_lock(&lookup_->mutex);
  }
  ~LookupHold() { pthread_mutex_unlock(&lookup_->mutex); }
  LookupHold(const LookupHold&) = delete;
  LookupHold& operator=(const LookupHold&) = delete;

 private:
  NameLookupObject* lookup_;
};

}  // namespace

int backend::NameLookupBegin(const char* host, NameLookupHandle* lookup) {
  auto* made = NewObject<NameLookupObject>();
  if (made == nullptr) return -1;
  const size_t length = std::strlen(host);
  made->host = NewArray<char>(length + 1);
  if (made->host == nullptr) {
    delete made;
    return -1;
  }
  std::memcpy(made->host, host, length + 1);
  pthread_condattr_t attributes;
  bool ready = pthread_condattr_init(&attributes) == 0;
  if (ready) {
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    ready = pthread_cond_init(&made->finished, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
  }
  if (ready && pthread_mutex_init(&made->mutex, nullptr) != 0) {
    pthread_cond_destroy(&made->finished);
    ready = false;
  }
  if (!ready) {
    delete[] made->host;
    delete made;
    return -1;
  }
  pthread_attr_t threadAttributes;
  if (pthread_attr_init(&threadAttributes) != 0) {
    made->references = 1;
    Unreference(made);
    return -1;
  }
  pthread_attr_setdetachstate(&threadAttributes, PTHREAD_CREATE_DETACHED);
  // The lookup's thread takes no signal of the host's: it starts with all of
  // them blocked.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread{};
  const int created = pthread_create(&thread, &threadAttributes, RunLookup, made);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&threadAttributes);
  if (created != 0) {
    made->references = 1;
    Unreference(made);
    return -1;
  }
  *lookup = made;
  return 0;
}

int backend::NameLookupAwaitAll(NameLookupHandle lookup, int32_t limitMs, SocketAddress* out,
                                uint32_t* count) {
  const timespec deadline = DeadlineAfter(limitMs > 0 ? limitMs : 0);
  LookupHold hold(lookup);
  while (lookup->outcome == 0 && limitMs > 0) {
    EndableCall call;
    const int waited = pthread_cond_timedwait(&lookup->finished, &lookup->mutex, &deadline);
    call.Returned();
    if (waited == ETIMEDOUT) break;
  }
  if (lookup->outcome == 1) {
    std::copy(lookup->addresses, lookup->addresses + lookup->count, out);
    *count = lookup->count;
  }
  return lookup->outcome;
}

void backend::NameLookupDrop(NameLookupHandle lookup) { Unreference(lookup); }

}  // namespace pcs::platform

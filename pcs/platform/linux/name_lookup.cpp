/*
 * Turns host text into addresses, either by parsing a literal or by asking the system resolver,
 * and starts the thread that runs a lookup. The literal parsers leave the output untouched when
 * they fail.
 */
#include <pthread.h>
#include <signal.h>

#include <cstring>

#include "pcs/platform/backend.h"
#include "pcs/platform/system_address.h"

namespace pcs::platform::backend {
namespace {

void* RunLookup(void* lookup) {
  NameLookupRun(static_cast<NameLookupHandle>(lookup));
  return nullptr;
}

}  // namespace

int NameServiceReady() { return 1; }

int DottedIPv4(const char* host, uint32_t* address) {
  const in_addr_t dotted = inet_addr(host);
  if (dotted == INADDR_NONE) return 0;
  *address = ntohl(dotted);
  return 1;
}

int LiteralIPv6(const char* text, SocketAddress* address) {
  in6_addr parsed{};
  if (inet_pton(AF_INET6, text, &parsed) != 1) return 0;
  *address = SocketAddress();
  address->family = kSocketIPv6;
  std::memcpy(address->ipv6, &parsed, sizeof address->ipv6);
  return 1;
}

uint32_t ResolveAll(const char* host, int32_t family, SocketAddress* out, uint32_t room) {
  const addrinfo hints = ResolverHints(family, false);
  addrinfo* found = nullptr;
  // A resolver error looks the same to the caller as no addresses: 0.
  if (getaddrinfo(host, nullptr, &hints, &found) != 0) return 0;
  const uint32_t count = ReadResolverAnswer(found, out, room);
  freeaddrinfo(found);
  return count;
}

int NameLookupThreadStart(NameLookupHandle lookup) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return 0;
  // Nothing here keeps the thread's id to join it, so it must be detached to free its resources
  // when it ends.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // The lookup's thread takes no signal of the host's: it starts with all of
  // them blocked.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  // A new thread inherits its creator's mask, so the mask is filled before pthread_create and put
  // back afterwards, whether or not that succeeded.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread{};
  const int created = pthread_create(&thread, &attributes, RunLookup, lookup);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  return created == 0 ? 1 : 0;
}

}  // namespace pcs::platform::backend

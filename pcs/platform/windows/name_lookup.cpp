#include "pcs/platform/name_lookup.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "pcs/platform/windows/socket_layer.h"

namespace pcs::platform {

int LookUpIPv4(const char* host, uint32_t* address) {
  if (host == nullptr || *host == '\0' || address == nullptr) return 0;
  if (!SocketLayerReady()) return 0;
  const unsigned long dotted = inet_addr(host);
  if (dotted != INADDR_NONE) {
    *address = ntohl(dotted);
    return 1;
  }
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

}  // namespace pcs::platform

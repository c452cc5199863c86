#include <winsock2.h>

#include "pcs/platform/backend.h"

namespace pcs::platform::backend {

int SocketLayerStart() {
  WSADATA data{};
  return WSAStartup(MAKEWORD(1, 1), &data) == 0 ? 1 : 0;
}

// The backend's own start (socket_layer.h) keeps the layer up for sockets
// still in use.
void SocketLayerStop() { WSACleanup(); }

}  // namespace pcs::platform::backend

#include "pcs/platform/backend.h"

namespace pcs::platform::backend {

// Linux sockets need no start; SocketStartUp only keeps count.
int SocketLayerStart() { return 1; }

void SocketLayerStop() {}

}  // namespace pcs::platform::backend

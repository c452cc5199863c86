// pcs/platform/windows/socket_layer.h
//
// Windows Sockets must be started before any socket call. The backend starts
// it once for itself, the first time a socket or a name lookup needs it, and
// never stops it: a clean-up by the host or by SocketCleanUp can then never
// pull the layer from under a socket still in use. Nothing outside
// pcs/platform/windows includes this.
#pragma once

namespace pcs::platform {

// True once the backend's own start has succeeded. Safe from any thread.
bool SocketLayerReady();

}  // namespace pcs::platform

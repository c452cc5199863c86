// pcs/platform/socket_startup.h
//
// The start and stop of the socket layer around the times the network link is
// up; every stop must match an earlier start, as the callers keep it. Linux
// needs neither, so there both only keep count. On Windows they start and
// clean up Windows Sockets 1.1 (WSAStartup, WSACleanup); the sockets of the
// platform layer hold a start of their own, so a stop never pulls the layer
// from under a socket in use.
#pragma once

#include <cstdint>

namespace pcs::platform {

// 1 when the socket layer is ready (always on Linux); 0 when Windows Sockets
// could not be started, which counts no start.
int SocketStartUp();

// 1 when it matched an earlier start; 0, with nothing changed, when there was
// none left to match.
int SocketCleanUp();

// The starts not yet matched by a stop.
int32_t SocketStartCount();

}  // namespace pcs::platform

// pcs/platform/socket_startup.h
//
// The start and stop of the socket layer around the times the network link is
// up. Linux needs neither, so both only keep count: every stop must match an
// earlier start, as the callers keep it.
#pragma once

#include <cstdint>

namespace pcs::platform {

// Always 1: the socket layer is ready.
int SocketStartUp();

// 1 when it matched an earlier start; 0, with nothing changed, when there was
// none left to match.
int SocketCleanUp();

// The starts not yet matched by a stop.
int32_t SocketStartCount();

}  // namespace pcs::platform

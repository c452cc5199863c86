// pcs/platform/stop_signal.h
//
// A program's stop request from outside: an interrupt (Ctrl-C) or a request
// to terminate. Once blocked, neither ends the program any more; a thread that
// waits for them takes them instead, so that the program can stop cleanly.
// On Linux these are SIGINT and SIGTERM; on Windows the console's control
// events (Ctrl-C and Ctrl-Break; closing the console, logging off, shutting
// down), taken by a handler, and blocked for the whole process.
#pragma once

#include <cstdint>

namespace pcs::platform {

inline constexpr int kStopInterrupt = 1;  // Ctrl-C
inline constexpr int kStopTerminate = 2;  // a request to terminate

// Keeps interrupt and terminate from the calling thread and from every thread
// it starts afterwards; call it before the program starts any other thread. 1
// or 0.
int BlockStopSignals();

// Waits at most limitMs (negative: no limit) for a stop request blocked by
// BlockStopSignals. kStopInterrupt or kStopTerminate for the one that came; 0
// when the limit passed or the wait failed.
int WaitForStopSignal(int32_t limitMs);

}  // namespace pcs::platform

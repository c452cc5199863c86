// pcs/platform/debug_output.h
//
// The developer's trace channel. With the environment variable PCS_DEBUG set
// (to anything but "0") texts go to standard error; otherwise they go nowhere
// on Linux, and on Windows to the debugger output alone (OutputDebugStringA,
// where they always go). A test installs a sink of its own to see exactly
// what was written; nothing else then sees the texts.
#pragma once

namespace pcs::platform {

// Writes one text, as it is, to the trace channel. Safe from any thread.
void WriteDebugOutput(const char* text);

// Receives every text written while installed; null restores the default.
using DebugOutputSink = void (*)(const char* text);

// Installs a sink and returns the one it replaces.
DebugOutputSink SetDebugOutputSink(DebugOutputSink sink);

}  // namespace pcs::platform

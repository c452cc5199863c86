// pcs/client/pcs_trace.h
//
// The client API's debug trace: printf-style formatting into a 4096-byte
// buffer (at most 4095 characters; longer output is cut), written to the
// platform's debug output. It has no other effect.
#pragma once

namespace pcs {

inline constexpr int kTraceBufferSize = 4096;

void PCSTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pcs

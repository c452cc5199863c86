// pcs/client/pcs_trace.h
//
// The client API's debug trace: printf-style formatting into a 4096-byte
// buffer (at most 4095 characters; longer output is cut), written to the
// platform's debug output. It has no other effect.
#pragma once

#include <cstdio>  // the format checks of the C run time in use

namespace pcs {

inline constexpr int kTraceBufferSize = 4096;

// The compiler checks the arguments against the format. The mingw-w64 run
// time formats as C99 does (its "gnu" printf), not as the system's printf.
#if defined(__MINGW32__)
#define PCS_PRINTF_FORMAT(formatAt, firstArgumentAt) \
  __attribute__((format(__MINGW_PRINTF_FORMAT, formatAt, firstArgumentAt)))
#elif defined(__GNUC__)
#define PCS_PRINTF_FORMAT(formatAt, firstArgumentAt) \
  __attribute__((format(printf, formatAt, firstArgumentAt)))
#else
#define PCS_PRINTF_FORMAT(formatAt, firstArgumentAt)
#endif

void PCSTrace(const char* format, ...) PCS_PRINTF_FORMAT(1, 2);

}  // namespace pcs

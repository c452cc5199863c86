/*
 * Formats a trace message in a stack buffer and passes it to the debug output, dropping it when
 * formatting fails.
 */
#include "pcs/client/pcs_trace.h"

#include <cstdarg>
#include <cstdio>

#include "pcs/platform/debug_output.h"

namespace pcs {

void PCSTrace(const char* format, ...) {
  char buffer[kTraceBufferSize];
  va_list arguments;
  va_start(arguments, format);
  int written = std::vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  if (written < 0) return;
  platform::WriteDebugOutput(buffer);
}

}  // namespace pcs

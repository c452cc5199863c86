#include <unistd.h>

#include "pcs/platform/backend.h"

namespace pcs::platform::backend {

// Linux has no debugger channel of its own.
void DebuggerWrite(const char*) {}

long StandardErrorWrite(const char* text, size_t length) {
  return static_cast<long>(::write(STDERR_FILENO, text, length));
}

}  // namespace pcs::platform::backend

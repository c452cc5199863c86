#include <io.h>
#include <windows.h>

#include "pcs/platform/backend.h"

namespace pcs::platform::backend {

void DebuggerWrite(const char* text) { OutputDebugStringA(text); }

long StandardErrorWrite(const char* text, size_t length) {
  const unsigned piece = length > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<unsigned>(length);
  return _write(2, text, piece);
}

}  // namespace pcs::platform::backend

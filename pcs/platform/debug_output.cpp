#include "pcs/platform/debug_output.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "pcs/platform/backend.h"

namespace pcs::platform {
namespace {

std::atomic<DebugOutputSink> installedSink{nullptr};

bool DebugWanted() {
  // Read once: the environment is not safe to read while a host thread may
  // be changing it.
  static const bool wanted = [] {
    const char* value = std::getenv("PCS_DEBUG");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
  }();
  return wanted;
}

}  // namespace

void WriteDebugOutput(const char* text) {
  if (text == nullptr) return;
  if (DebugOutputSink sink = installedSink.load()) {
    sink(text);
    return;
  }
  backend::DebuggerWrite(text);
  if (!DebugWanted()) return;
  // One write per text keeps concurrent traces from interleaving mid-line.
  size_t left = std::strlen(text);
  while (left > 0) {
    const long written = backend::StandardErrorWrite(text, left);
    if (written <= 0) return;
    text += written;
    left -= static_cast<size_t>(written);
  }
}

DebugOutputSink SetDebugOutputSink(DebugOutputSink sink) { return installedSink.exchange(sink); }

}  // namespace pcs::platform

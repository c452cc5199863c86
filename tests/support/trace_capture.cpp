#include "tests/support/trace_capture.h"

#include <mutex>

namespace pcs::testing {
namespace {

std::mutex lock;
std::string written;

void Capture(const char* text) {
  const std::lock_guard<std::mutex> hold(lock);
  written += text;
}

}  // namespace

TraceCapture::TraceCapture() : previous_(platform::SetDebugOutputSink(&Capture)) {}

TraceCapture::~TraceCapture() {
  platform::SetDebugOutputSink(previous_);
  const std::lock_guard<std::mutex> hold(lock);
  written.clear();
}

std::string TraceCapture::Text() const {
  const std::lock_guard<std::mutex> hold(lock);
  return written;
}

}  // namespace pcs::testing

// tests/support/trace_capture.h
//
// Everything the library writes to its trace channel while one lives, for a
// test that checks the cause a failure gives in words; the sink in place
// before comes back when it goes. One at a time in a process.
#pragma once

#include <string>

#include "pcs/platform/debug_output.h"

namespace pcs::testing {

class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // What was written so far, in order.
  std::string Text() const;

 private:
  platform::DebugOutputSink previous_;
};

}  // namespace pcs::testing

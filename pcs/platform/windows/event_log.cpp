/*
 * Hands an error event to the installed sink, or without one to the Windows event log; the result
 * is 0 only when the log cannot be opened or refuses the report.
 */
#include "pcs/platform/event_log.h"

#include <windows.h>

#include <atomic>

#include "pcs/platform/thread.h"

namespace pcs::platform {
namespace {

std::atomic<EventLogSink> installedSink{nullptr};

}  // namespace

int WriteErrorEvent(const char* source, uint32_t eventId, const char* text) {
  const char* name = source != nullptr && source[0] != '\0' ? source : "-";
  const char* line = text != nullptr ? text : "";
  // One load serves both test and call, so a concurrent SetEventLogSink cannot turn the pointer
  // null in between.
  if (EventLogSink sink = installedSink.load()) {
    sink(name, eventId, line);
    return 1;
  }
  // A report is never cut short, and no handle is left behind.
  ThreadEndDeferral deferral;
  HANDLE log = RegisterEventSourceA(nullptr, name);
  if (log == nullptr) return 0;
  const BOOL reported =
      ReportEventA(log, EVENTLOG_ERROR_TYPE, 0, eventId, nullptr, 1, 0, &line, nullptr);
  DeregisterEventSource(log);
  return reported ? 1 : 0;
}

EventLogSink SetEventLogSink(EventLogSink sink) { return installedSink.exchange(sink); }

}  // namespace pcs::platform

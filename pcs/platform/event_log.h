// pcs/platform/event_log.h
//
// Error reports to the system log. A log that cannot be reached drops the
// report silently; writing never blocks and can never end the calling thread
// midway.
//
// On Linux each report is one RFC 5424 record, sent as one datagram straight
// to the local log socket (/dev/log): facility user, severity error, the
// source as the application name and the event id as the message id, then the
// text. The process's own syslog settings (openlog) are neither used nor
// changed.
//
// On Windows each report is one event of the event log: error type, category
// 0, the event id, and the text as its one string, under the source
// registered by name for that report (RegisterEventSourceA).
#pragma once

#include <cstdint>

namespace pcs::platform {

// 1 when the record was handed to the log, 0 when it was dropped. A null or
// empty source is written as "-", a null text as empty.
int WriteErrorEvent(const char* source, uint32_t eventId, const char* text);

#if defined(_WIN32)
// Receives every report (the source and text as they would be written) while
// installed, instead of the event log, which a test cannot read back; null
// restores the event log. Installs a sink and returns the one it replaces.
using EventLogSink = void (*)(const char* source, uint32_t eventId, const char* text);
EventLogSink SetEventLogSink(EventLogSink sink);
#else
// Sends the records to the datagram socket at path instead, for tests; null
// restores /dev/log. The text must stay valid while it is in use.
void SetEventLogSocketPath(const char* path);
#endif

}  // namespace pcs::platform

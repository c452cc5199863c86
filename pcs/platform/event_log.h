// pcs/platform/event_log.h
//
// Error reports to the system log. Each report is one RFC 5424 record, sent
// as one datagram straight to the local log socket (/dev/log): facility user,
// severity error, the source as the application name and the event id as the
// message id, then the text. The process's own syslog settings (openlog) are
// neither used nor changed. A log that cannot be reached drops the report
// silently; writing never blocks and can never end the calling thread midway.
#pragma once

#include <cstdint>

namespace pcs::platform {

// 1 when the record was handed to the log, 0 when it was dropped. A null or
// empty source is written as "-", a null text as empty.
int WriteErrorEvent(const char* source, uint32_t eventId, const char* text);

// Sends the records to the datagram socket at path instead, for tests; null
// restores /dev/log. The text must stay valid while it is in use.
void SetEventLogSocketPath(const char* path);

}  // namespace pcs::platform

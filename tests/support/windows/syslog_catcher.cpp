// SyslogCatcher of syslog_catcher.h on Windows, where the event log cannot be
// read back: the platform's event-log sink takes each report in place of the
// log, and the catcher hands it out as the record the Linux log would get
// (error severity of the user facility, the source as the application name,
// the event id as the message id), so that the same checks read both.
#include "tests/support/syslog_catcher.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "pcs/platform/event_log.h"

namespace pcs::testing {
namespace {

std::mutex caughtMutex;
std::condition_variable caughtChanged;
// Never destroyed: a library thread may still report while the process exits.
std::deque<std::string>& Caught() {
  static auto* caught = new std::deque<std::string>;
  return *caught;
}

void Catch(const char* source, uint32_t eventId, const char* text) {
  {
    std::lock_guard<std::mutex> hold(caughtMutex);
    Caught().push_back("<11>1 - - " + std::string(source) + " " +
                       std::to_string(GetCurrentProcessId()) + " " + std::to_string(eventId) +
                       " - " + text);
  }
  caughtChanged.notify_all();
}

}  // namespace

SyslogCatcher::SyslogCatcher() {
  {
    std::lock_guard<std::mutex> hold(caughtMutex);
    Caught().clear();
  }
  platform::SetEventLogSink(&Catch);
  path_ = "event log sink";
  fd_ = 0;
}

SyslogCatcher::~SyslogCatcher() { platform::SetEventLogSink(nullptr); }

std::optional<std::string> SyslogCatcher::Next(int timeoutMs) {
  std::unique_lock<std::mutex> hold(caughtMutex);
  if (!caughtChanged.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                              [] { return !Caught().empty(); })) {
    return std::nullopt;
  }
  std::string record = std::move(Caught().front());
  Caught().pop_front();
  return record;
}

}  // namespace pcs::testing

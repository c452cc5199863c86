// ParseSyslogRecord of syslog_catcher.h: plain text work, the same on every system.
#include <cstdlib>
#include <vector>

#include "tests/support/syslog_catcher.h"

namespace pcs::testing {

std::optional<SyslogRecord> ParseSyslogRecord(const std::string& raw) {
  if (raw.empty() || raw[0] != '<') return std::nullopt;
  const size_t close = raw.find('>');
  if (close == std::string::npos || close == 1) return std::nullopt;
  SyslogRecord record;
  record.priority = std::atoi(raw.substr(1, close - 1).c_str());
  // Eight space-separated fields, then the text as it is.
  std::vector<std::string> fields;
  size_t at = close + 1;
  for (int i = 0; i < 7; ++i) {
    const size_t space = raw.find(' ', at);
    if (space == std::string::npos) return std::nullopt;
    fields.push_back(raw.substr(at, space - at));
    at = space + 1;
  }
  record.version = std::atoi(fields[0].c_str());
  record.timestamp = fields[1];
  record.host = fields[2];
  record.appName = fields[3];
  record.procId = fields[4];
  record.msgId = fields[5];
  record.structuredData = fields[6];
  record.text = raw.substr(at);
  return record;
}

}  // namespace pcs::testing

// tests/support/syslog_catcher.h
//
// Stands in for the system log while it lives: a datagram socket of the
// test's own, in a fresh folder, to which the library's error records are
// sent instead of /dev/log. Records are read back one by one and can be split
// into their RFC 5424 fields.
#pragma once

#include <optional>
#include <string>

namespace pcs::testing {

struct SyslogRecord {
  int priority = -1;
  int version = -1;
  std::string timestamp;
  std::string host;
  std::string appName;
  std::string procId;
  std::string msgId;
  std::string structuredData;
  std::string text;
};

// Splits "<PRI>VERSION TIMESTAMP HOST APP PROCID MSGID SD TEXT"; nullopt when
// the record does not have that form.
std::optional<SyslogRecord> ParseSyslogRecord(const std::string& raw);

class SyslogCatcher {
 public:
  SyslogCatcher();
  ~SyslogCatcher();
  SyslogCatcher(const SyslogCatcher&) = delete;
  SyslogCatcher& operator=(const SyslogCatcher&) = delete;

  bool Ready() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // The next record as it arrived, waiting at most timeoutMs; nullopt when
  // none came.
  std::optional<std::string> Next(int timeoutMs);

 private:
  std::string folder_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace pcs::testing

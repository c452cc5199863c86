/*
 * Checks how WriteErrorEvent puts a report on the system log. A SyslogCatcher stands in as the
 * log, Next hands back one raw record, and ParseSyslogRecord splits it into the fields that are
 * compared. The write returns 1 when the report went out and 0 when it was dropped, be it for an
 * unreachable socket or a full queue.
 */
#include "pcs/platform/event_log.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/resource_census.h"
#include "tests/support/syslog_catcher.h"

namespace pcs::platform {
namespace {

using testing::OpenDescriptorCount;
using testing::ParseSyslogRecord;
using testing::SyslogCatcher;

// The test for empty text is needed because find_first_not_of also returns npos when there is
// nothing to search.
bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

TEST(EventLog, OneRecordWithSourceSeverityIdAndText) {
  SyslogCatcher log;
  ASSERT_TRUE(log.Ready());
  ASSERT_EQ(WriteErrorEvent("ThreadLib", 0, "ThreadLib::Thread Exception::Worker"), 1);

  const auto raw = log.Next(2000);
  ASSERT_TRUE(raw.has_value());
  const auto record = ParseSyslogRecord(*raw);
  ASSERT_TRUE(record.has_value()) << *raw;
  // A syslog priority is the facility times eight plus the severity, here 1 * 8 + 3.
  EXPECT_EQ(record->priority, 11);  // facility user, severity error
  EXPECT_EQ(record->version, 1);
  EXPECT_EQ(record->appName, "ThreadLib");
  EXPECT_EQ(record->msgId, "0");
  EXPECT_EQ(record->structuredData, "-");
  EXPECT_EQ(record->text, "ThreadLib::Thread Exception::Worker");
  EXPECT_TRUE(AllDigits(record->procId)) << record->procId;
  // Ten characters of date, the T, eight of time, the point, six digits of microseconds and the Z
  // make 27.
  EXPECT_EQ(record->timestamp.size(), 27u) << record->timestamp;  // 2024-01-02T03:04:05.123456Z
  EXPECT_EQ(record->timestamp.back(), 'Z');
  EXPECT_FALSE(record->host.empty());
  EXPECT_FALSE(log.Next(50).has_value());  // exactly one
}

// The header fields must stay parseable whatever the caller hands over.
TEST(EventLog, HeaderFieldsAreKeptWellFormed) {
  SyslogCatcher log;
  ASSERT_TRUE(log.Ready());
  // A blank or a control character in the source becomes an underscore, and a null or empty source
  // becomes the nil mark "-". The text keeps its line break, and the largest id shows that it is
  // printed unsigned.
  const struct {
    const char* source;
    uint32_t id;
    const char* text;
    const char* appName;
    const char* msgId;
    const char* writtenText;
  } cases[] = {
      {"Thread Lib\n", 7, "a text", "Thread_Lib_", "7", "a text"},
      {nullptr, 0, nullptr, "-", "0", ""},
      {"", 4294967295u, "two\nlines", "-", "4294967295", "two\nlines"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(WriteErrorEvent(c.source, c.id, c.text), 1) << c.appName;
    const auto raw = log.Next(2000);
    ASSERT_TRUE(raw.has_value()) << c.appName;
    const auto record = ParseSyslogRecord(*raw);
    ASSERT_TRUE(record.has_value()) << *raw;
    EXPECT_EQ(record->appName, c.appName);
    EXPECT_EQ(record->msgId, c.msgId);
    EXPECT_EQ(record->text, c.writtenText);
  }
}

TEST(EventLog, LogThatCannotBeReachedDropsTheReportAndLeavesNothingOpen) {
  // Counted before the catcher exists and compared after it has gone, so its own socket does not
  // upset the balance.
  const int descriptors = OpenDescriptorCount();
  {
    SyslogCatcher log;
    ASSERT_TRUE(log.Ready());
    SetEventLogSocketPath("/nonexistent-folder/log");
    EXPECT_EQ(WriteErrorEvent("ThreadLib", 0, "lost"), 0);
    // Longer than the path field of a Unix socket address, so the write fails before there is
    // anything to connect to.
    const std::string tooLong(200, 'x');
    SetEventLogSocketPath(tooLong.c_str());
    EXPECT_EQ(WriteErrorEvent("ThreadLib", 0, "lost"), 0);
    SetEventLogSocketPath(log.Path().c_str());
    EXPECT_FALSE(log.Next(50).has_value());
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

// A log that does not read must not hold the reporting thread: once its queue
// is full, further reports are dropped at once.
TEST(EventLog, FullLogQueueDropsInsteadOfBlocking) {
  SyslogCatcher log;
  ASSERT_TRUE(log.Ready());
  const std::string text(1000, 'r');
  int dropped = 0;
  // The bound only ends the test should no report ever be dropped; normally the first drop ends
  // the loop.
  for (int i = 0; i < 100000 && dropped == 0; ++i) {
    if (WriteErrorEvent("ThreadLib", 0, text.c_str()) == 0) ++dropped;
  }
  EXPECT_EQ(dropped, 1);
  EXPECT_TRUE(log.Next(1000).has_value());  // what got in is intact
}

}  // namespace
}  // namespace pcs::platform

/*
 * Checks that an error report is accepted both by the real event log and by a sink set in its
 * place, which sees the values with defaults filled in. The sink is a plain function without
 * captures, so it reaches the test's vector through a file-level pointer that must be set before
 * the sink is installed.
 */
#include "pcs/platform/event_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pcs::platform {
namespace {

struct Report {
  std::string source;
  uint32_t eventId;
  std::string text;
};
std::vector<Report>* reports = nullptr;
void Keep(const char* source, uint32_t eventId, const char* text) {
  // A std::string must not be built from null, so null arguments have to be replaced before they
  // get here.
  reports->push_back({source, eventId, text});
}

// The event log itself takes a report (under Wine it is only accepted, not
// kept for reading back).
TEST(WriteErrorEvent, TheEventLogTakesAReport) {
  EXPECT_EQ(WriteErrorEvent("ThreadLib", 0, "ThreadLib::Thread Exception::x"), 1);
  EXPECT_EQ(WriteErrorEvent(nullptr, 7, nullptr), 1);
}

TEST(WriteErrorEvent, ASinkGetsWhatTheLogWouldGet) {
  std::vector<Report> seen;
  reports = &seen;
  EXPECT_EQ(SetEventLogSink(&Keep), nullptr);
  EXPECT_EQ(WriteErrorEvent("ThreadLib", 0, "ThreadLib::Thread Exception::x"), 1);
  EXPECT_EQ(WriteErrorEvent(nullptr, 7, nullptr), 1);
  EXPECT_EQ(WriteErrorEvent("", 8, "text"), 1);
  EXPECT_EQ(SetEventLogSink(nullptr), &Keep);
  EXPECT_EQ(WriteErrorEvent("ThreadLib", 0, "to the log again"), 1);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].source, "ThreadLib");
  EXPECT_EQ(seen[0].eventId, 0u);
  EXPECT_EQ(seen[0].text, "ThreadLib::Thread Exception::x");
  EXPECT_EQ(seen[1].source, "-");
  EXPECT_EQ(seen[1].eventId, 7u);
  EXPECT_EQ(seen[1].text, "");
  EXPECT_EQ(seen[2].source, "-");
}

}  // namespace
}  // namespace pcs::platform

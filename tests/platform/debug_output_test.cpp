#include "pcs/platform/debug_output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/environment.h"

namespace pcs::platform {
namespace {

using testing::SetEnvironment;
using testing::UnsetEnvironment;

// Each test runs in a process of its own, and the switch is read once per
// process, so every test sets the environment before the first write.

TEST(DebugOutput, SilentByDefault) {
  UnsetEnvironment("PCS_DEBUG");
  ::testing::internal::CaptureStderr();
  WriteDebugOutput("nobody sees this\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(DebugOutput, GoesToStandardErrorWhenAskedFor) {
  SetEnvironment("PCS_DEBUG", "1");
  ::testing::internal::CaptureStderr();
  WriteDebugOutput("PCS_Init: success\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "PCS_Init: success\n");
}

TEST(DebugOutput, ZeroMeansOff) {
  SetEnvironment("PCS_DEBUG", "0");
  ::testing::internal::CaptureStderr();
  WriteDebugOutput("off\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

std::string* seen = nullptr;
void Capture(const char* text) { *seen += text; }

TEST(DebugOutput, AnInstalledSinkTakesEverythingUntilRemoved) {
  SetEnvironment("PCS_DEBUG", "1");
  std::string captured;
  seen = &captured;
  EXPECT_EQ(SetDebugOutputSink(&Capture), nullptr);
  ::testing::internal::CaptureStderr();
  WriteDebugOutput("a");
  WriteDebugOutput(nullptr);
  WriteDebugOutput("b");
  EXPECT_EQ(SetDebugOutputSink(nullptr), &Capture);
  WriteDebugOutput("c");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "c");
  EXPECT_EQ(captured, "ab");
}

}  // namespace
}  // namespace pcs::platform

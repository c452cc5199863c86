// tests/support/registered_main_thread.h
//
// A fixture for tests of the thread library and the services: the test's own
// thread is registered by ThreadLib::Init, and at the end every thread the
// test made must be gone (the process's thread count is back where it was)
// before the registry is released.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "pcs/threads/thread_lib.h"
#include "tests/support/thread_census.h"

namespace pcs::testing {

class RegisteredMainThread : public ::testing::Test {
 protected:
  void SetUp() override {
    threadsBefore_ = SettledThreadCount();
    mainId_ = ThreadLib::Init();
    ASSERT_NE(mainId_, 0u);
  }
  void TearDown() override {
    EXPECT_TRUE(WaitForThreadCount(threadsBefore_));
    ThreadLib::Detach();
    ThreadLib::Cleanup();
  }

  int threadsBefore_ = 0;
  uint32_t mainId_ = 0;
};

}  // namespace pcs::testing

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pcs/pcs.h"
#include "pcs/platform/debug_output.h"
#include "tests/support/wait_until.h"

// The log hook of the C interface. The trace lines here are written straight
// to the trace channel, as the library writes them, on threads of the test.
namespace pcs {
namespace {

// What one hook saw; `hold` keeps a call inside the hook until it is let go.
struct Hook {
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> hold{false};
};

void PCS_CALL Note(void* user, const char*) {
  auto* hook = static_cast<Hook*>(user);
  hook->calls.fetch_add(1);
  hook->inside = true;
  while (hook->hold.load()) std::this_thread::yield();
  hook->inside = false;
}

Hook* replacement = nullptr;

void PCS_CALL ReplaceFromInside(void* user, const char* line) {
  Note(user, line);
  pcs_set_log(Note, replacement);
}

// A host frees what its old hook uses once the change returns: the change
// waits out a call of the old hook on another thread, and the old hook gets
// no line after it.
TEST(LogHook, AChangeWaitsForACallOfTheOldHookUnderWay) {
  Hook old, next;
  old.hold = true;
  pcs_set_log(Note, &old);
  std::thread writer([] { platform::WriteDebugOutput("first\n"); });
  ASSERT_TRUE(testing::WaitUntil([&] { return old.inside.load(); }));
  std::atomic<bool> changed{false};
  std::thread changer([&] {
    pcs_set_log(Note, &next);
    changed = true;
  });
  EXPECT_FALSE(testing::WaitUntil([&] { return changed.load(); }, 300))
      << "returned while the old hook was still running";
  old.hold = false;
  writer.join();
  changer.join();
  platform::WriteDebugOutput("second\n");
  EXPECT_EQ(old.calls.load(), 1);
  EXPECT_EQ(next.calls.load(), 1);
  pcs_set_log(nullptr, nullptr);
}

// A hook may set another from inside itself without waiting for itself; a
// null hook gives the lines back to the default channel.
TEST(LogHook, AHookMaySetAnotherAndNullRestoresTheDefault) {
  Hook first, second;
  replacement = &second;
  pcs_set_log(ReplaceFromInside, &first);
  platform::WriteDebugOutput("first\n");
  platform::WriteDebugOutput("second\n");
  EXPECT_EQ(first.calls.load(), 1);
  EXPECT_EQ(second.calls.load(), 1);
  pcs_set_log(nullptr, nullptr);
  platform::WriteDebugOutput("third\n");
  EXPECT_EQ(second.calls.load(), 1);
  EXPECT_EQ(platform::SetDebugOutputSink(nullptr), nullptr) << "a sink is still installed";
}

}  // namespace
}  // namespace pcs

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "pcs/pcs_client.h"
#include "pcs/platform/dynamic_library.h"
#include "pcs/platform/thread.h"
#include "tests/support/request_trace.h"
#include "tests/support/scripted_server.h"

// A host that loads the library as a module at run time, starts it and unloads
// it again while a request is still under way: the worker goes on running the
// module's code, so the module must stay in place until the process ends.
namespace pcs {
namespace {

using StartEntry = int (*)(PCS_INITSTRUCT*);
using SubmitEntry = uint32_t (*)(CPCSRequest*);
// The entries have C++ linkage; these are their names in the module.
constexpr char kStartName[] = "_Z8PCSStartP14PCS_INITSTRUCT";
constexpr char kSubmitName[] = "_Z9PCSSubmitP11CPCSRequest";

TEST(LibraryUnload, UnloadingAStartedLibraryLeavesItsWorkersRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::ScriptedServer never(testing::ScriptedServer::NeverAccepting{});
  ASSERT_NE(never.Port(), 0);
  EXPECT_EXIT(
      {
        platform::LibraryHandle module = platform::LibraryLoad(PCS_LIBRARY_PATH);
        if (module == nullptr) std::exit(2);
        auto start = reinterpret_cast<StartEntry>(platform::LibraryFind(module, kStartName));
        auto submit = reinterpret_cast<SubmitEntry>(platform::LibraryFind(module, kSubmitName));
        if (start == nullptr || submit == nullptr) std::exit(3);
        PCS_INITSTRUCT settings = testing::SettingsReportingTo(nullptr);
        if (start(&settings) != 1) std::exit(4);
        static testing::RequestTrace trace;
        auto request = testing::NewRequest("127.0.0.1", never.Port(), "Echo", "hi", &trace);
        if (submit(request.get()) == 0) std::exit(5);
        request.release();
        platform::LibraryFree(module);
        // The worker's connect wakes every step to look at its cancel signal.
        platform::ThreadSleep(1000);
        // Only the unload is in question here: the leak check at exit cannot
        // stop the threads of a module that was loaded and freed again.
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pcs

// thread_census.h on Windows: the system's list of threads, counted for this process.
#include "tests/support/thread_census.h"

#include <gtest/gtest.h>
#include <windows.h>
// This needs the types of windows.h.
#include <tlhelp32.h>

#include <chrono>
#include <thread>

namespace pcs::testing {

int ProcessThreadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

namespace {

bool ThreadListed(DWORD id) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  bool listed = false;
  for (BOOL more = Thread32First(snapshot, &entry); more && !listed;
       more = Thread32Next(snapshot, &entry)) {
    listed = entry.th32ThreadID == id;
  }
  CloseHandle(snapshot);
  return listed;
}

}  // namespace

int SettledThreadCount() {
  // GoogleTest on Windows gives every thread that first uses its per-thread
  // state (a SCOPED_TRACE, say) a watcher thread for as long as it lives; the
  // calling thread's is made here, before the count is taken.
  { ::testing::ScopedTrace makesTheWatcher(__FILE__, __LINE__, ""); }
  // A joined thread stays listed for a while as the system lets it go (long
  // enough under Wine for the count to hold still meanwhile): wait until this
  // one is gone.
  DWORD id = 0;
  std::thread([&id] { id = GetCurrentThreadId(); }).join();
  for (int i = 0; i < 1000 && ThreadListed(id); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ProcessThreadCount();
}

}  // namespace pcs::testing

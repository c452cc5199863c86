#include "tests/support/thread_census.h"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace pcs::testing {

int ProcessThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

int SettledThreadCount() {
  std::thread([] {}).join();
  // A joined thread can still be counted for a moment while the kernel lets
  // it go; wait until the count holds still.
  int count = ProcessThreadCount();
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int again = ProcessThreadCount();
    if (again == count) break;
    count = again;
  }
  return count;
}

}  // namespace pcs::testing

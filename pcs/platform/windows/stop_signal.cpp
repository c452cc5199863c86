#include "pcs/platform/stop_signal.h"

#include <windows.h>

#include <atomic>

namespace pcs::platform {
namespace {

// The console's control events stand for the signals: Ctrl-C and Ctrl-Break
// for the interrupt, closing the console, logging off and shutting down for
// the request to terminate. The handler runs on a thread of the system's own;
// it keeps the last event and sets `arrived`.
std::atomic<int> pending{0};
HANDLE arrived = nullptr;

BOOL WINAPI TakeControlEvent(DWORD event) {
  const int stop =
      event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? kStopInterrupt : kStopTerminate;
  pending.store(stop);
  SetEvent(arrived);
  return TRUE;
}

}  // namespace

int BlockStopSignals() {
  if (arrived == nullptr) arrived = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (arrived == nullptr) return 0;
  return SetConsoleCtrlHandler(&TakeControlEvent, TRUE) ? 1 : 0;
}

int WaitForStopSignal(int32_t limitMs) {
  if (arrived == nullptr) return 0;
  const DWORD limit = limitMs < 0 ? INFINITE : static_cast<DWORD>(limitMs);
  if (WaitForSingleObject(arrived, limit) != WAIT_OBJECT_0) return 0;
  return pending.exchange(0);
}

}  // namespace pcs::platform

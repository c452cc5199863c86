// pcs/platform/windows/endable_wait.h
//
// The one way the Windows backend blocks. A thread made by thread.cpp that
// may be ended (no ThreadEndDeferral, not unwinding) waits on its end request
// too; when that comes first the thread unwinds from here (see thread.h).
// Nothing outside pcs/platform/windows includes this.
#pragma once

#include <windows.h>

#include <cstdint>

namespace pcs::platform {

// Waits until one of the count handles (at most 3) is signalled, or timeoutMs
// (INFINITE: no limit) has passed, as WaitForMultipleObjects answers: WAIT_OBJECT_0
// + index, WAIT_TIMEOUT or WAIT_FAILED. With no handles it only sleeps.
DWORD EndableWait(const HANDLE* handles, DWORD count, DWORD timeoutMs);

// Milliseconds until deadline (a GetTickCount64 value), 0 once it has passed.
DWORD MsUntil(ULONGLONG deadline);

}  // namespace pcs::platform

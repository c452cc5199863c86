// pcs/platform/temp_folder.h
//
// The folder the system names for temporary files. On Linux: TMPDIR when it
// is set and not empty (ignored in a process running with raised privileges),
// else "/tmp", always ending in '/'. On Windows: what GetTempPathA answers (TMP,
// else TEMP, else the user's profile or the Windows folder), ending in '\'.
// The folder is not checked to exist.
#pragma once

#include <cstdint>

namespace pcs::platform {

// Writes the path and a terminating NUL into area when they fit in areaSize
// bytes and answers the path's length. When they do not fit, nothing is
// written and the answer is the size the area would need (length + 1); a
// null area fits nothing.
// 0 when no folder could be named.
uint32_t TempFolderPath(char* area, uint32_t areaSize);

}  // namespace pcs::platform

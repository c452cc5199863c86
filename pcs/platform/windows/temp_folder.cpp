#include "pcs/platform/temp_folder.h"

#include <windows.h>

#include <cstring>

namespace pcs::platform {

uint32_t TempFolderPath(char* area, uint32_t areaSize) {
  // Asked for with room to spare, so that the answer is known before the
  // caller's area is touched.
  char path[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof path, path);
  if (length == 0 || length >= sizeof path) return 0;
  if (area == nullptr || length + 1 > areaSize) return length + 1;
  std::memcpy(area, path, length + 1);
  return length;
}

}  // namespace pcs::platform

#include "pcs/platform/temp_folder.h"

#include <cstdlib>
#include <cstring>

namespace pcs::platform {

uint32_t TempFolderPath(char* area, uint32_t areaSize) {
  // A privileged process must not let its caller's environment choose where
  // it writes files.
  const char* folder = secure_getenv("TMPDIR");
  if (folder == nullptr || folder[0] == '\0') folder = "/tmp";
  const size_t textLength = std::strlen(folder);
  const size_t length = textLength + (folder[textLength - 1] == '/' ? 0 : 1);
  if (length >= UINT32_MAX) return 0;
  if (area == nullptr || length + 1 > areaSize) return static_cast<uint32_t>(length + 1);
  std::memcpy(area, folder, textLength);
  area[length - 1] = '/';
  area[length] = '\0';
  return static_cast<uint32_t>(length);
}

}  // namespace pcs::platform

#include "pcs/platform/platform_version.h"

#include <windows.h>

namespace pcs::platform {

// The version word as the system gives it to a program that declares no
// newer system in its manifest (Windows 8 and later then answer 6.2).
uint32_t PlatformVersionWord() {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  return GetVersion();
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

}  // namespace pcs::platform

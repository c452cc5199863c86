/*
 * Answers 0 as the version word on Linux, without asking the system.
 */
#include "pcs/platform/platform_version.h"

namespace pcs::platform {

uint32_t PlatformVersionWord() { return 0; }

}  // namespace pcs::platform

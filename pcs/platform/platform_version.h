// pcs/platform/platform_version.h
//
// The running system's version word in the layout Windows gives it: low byte
// the major version, next byte the minor version, top bit set outside the NT
// family. A system outside the Windows family answers 0, which names none of
// the known platforms.
#pragma once

#include <cstdint>

namespace pcs::platform {

uint32_t PlatformVersionWord();

}  // namespace pcs::platform

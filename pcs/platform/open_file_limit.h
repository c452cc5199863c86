// pcs/platform/open_file_limit.h
//
// The process's limit on open descriptors. A program that holds many
// connections at once raises its own limit as far as the system lets it.
// Windows has no such soft limit: there the answer is its fixed ceiling.
#pragma once

#include <cstdint>

namespace pcs::platform {

// Raises the soft limit on open descriptors to the hard limit (or, where the
// hard limit is unlimited, as far as the system allows). The soft limit in
// force afterwards, which is the old one when raising failed; 0 when it cannot
// be read.
uint64_t RaiseOpenFileLimit();

}  // namespace pcs::platform

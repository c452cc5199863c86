// pcs/platform/file_mapping.h
//
// A whole regular file mapped into memory for reading and writing, so that
// bytes written to the view land in the file. The mapping keeps no reference
// to the file handle it was made from; either may be closed first.
#pragma once

#include <cstdint>

#include "pcs/platform/file.h"

namespace pcs::platform {

struct MappingObject;
using MappingHandle = MappingObject*;  // null: no mapping

// Maps all of the file, which must be open for reading and writing. Null when
// the file is empty, is not a regular file, or the mapping failed.
MappingHandle MapWholeFile(FileHandle file);

// The first byte of the view and its length in bytes; null and 0 on a null handle.
uint8_t* MappingView(MappingHandle mapping);
uint64_t MappingSize(MappingHandle mapping);

// Removes the view and frees the handle. 0 on a null handle.
int CloseMapping(MappingHandle mapping);

}  // namespace pcs::platform

// pcs/wire/spool_file.h
//
// The file a long reply body is received into: made new and empty, sized to
// the body, mapped whole for the socket to fill, then unmapped and deleted.
// Every operation answers 1 or 0 and leaves nothing of its own open on 0; the
// file itself stays on disk until DeleteSpoolFile.
#pragma once

#include <cstdint>

#include "pcs/platform/file.h"
#include "pcs/platform/file_mapping.h"
#include "pcs/wire/disk_file.h"

namespace pcs {

// 1 when a new, empty file of that name was made (and closed); 0 when the
// name exists, whatever it names, or the file cannot be made.
int CreateSpoolFile(const char* name);

// Makes the named file (emptied first) exactly length bytes long, its space
// reserved. A length of 2^31 or more is refused, so that a negative length
// read as unsigned can never make a file of gigabytes.
int SetFileLength(const char* name, uint32_t length);

// As SetFileLength, but the disk is not reserved: the file takes space only
// for what ReserveSpoolSpace reserves, so that a length that is promised and
// never sent costs nothing.
int SetSparseFileLength(const char* name, uint32_t length);

// Reserves the disk for `length` bytes of a mapped spool file from `offset`
// on, not yet written, so that the socket can write them through the view
// without running out of space. 1, or 0 when the disk is full.
int ReserveSpoolSpace(platform::FileHandle file, uint32_t offset, uint32_t length);

// Maps all of an existing, non-empty regular file for reading and writing. 1
// with the file handle, the mapping handle, the view and its size set; 0 with
// all four set to null and 0 and nothing left open. A file longer than a
// 32-bit size can tell is refused.
int MapFile(const char* name, platform::FileHandle* file, platform::MappingHandle* mapping,
            uint8_t** view, uint32_t* size);

// Takes the name from a spool file that MapFile has opened and mapped, so
// that the file goes with its last handle however the process ends, while
// the handle and the view keep working. 1 when the name is gone, or marked
// to go with the file (it then stays taken until the file is released);
// then the file needs no DeleteSpoolFile.
int RemoveSpoolName(const char* name, platform::FileHandle file);

// Releases what MapFile gave: the view, the mapping, the file handle. 0, with
// nothing done, when the view is null.
int UnmapFile(platform::FileHandle file, platform::MappingHandle mapping, uint8_t* view);

// Deletes the named file: 1 when it was removed.
int DeleteSpoolFile(const char* name);

}  // namespace pcs

// pcs/platform/file.h
//
// Files by name, as the spool files of the wire exchange need them: a handle
// is one open file, owned by whoever opened it until FileClose. Every open
// answers null on failure and leaves nothing open; no descriptor is inherited
// by a child process.
#pragma once

#include <cstdint>

namespace pcs::platform {

struct FileObject;
using FileHandle = FileObject*;  // null: no file

// Makes a new, empty file open for writing, readable and writable by the
// owner alone, only when nothing of that name exists yet (a dangling link
// counts as existing); its last-write time is set to now.
FileHandle FileCreateNew(const char* name);

// Opens an existing file for reading.
FileHandle FileOpenRead(const char* name);
// Opens a file for writing, making it when it is missing and emptying it
// when it is not.
FileHandle FileOpenWrite(const char* name);
// Opens a file for writing, making it when it is missing, positioned at its end.
FileHandle FileOpenAppend(const char* name);
// Opens an existing file for reading and writing (the access a mapping needs).
FileHandle FileOpenReadWrite(const char* name);

// Makes the file exactly length bytes long, with the disk space for all of
// them reserved, so that writing through a mapping of it cannot run out of
// space later. The length is a signed distance from the start: a negative one
// fails and changes nothing. 1 when the file now has that length.
int FileSetLength(FileHandle file, int32_t length);

// Makes the file exactly length bytes long without reserving disk for the
// bytes it gains: they read as zeros and take space only once written or
// reserved with FileReserve. A negative length fails and changes nothing. 1
// when the file now has that length.
int FileSetSparseLength(FileHandle file, int32_t length);

// Reserves the disk for `length` bytes of the file from `offset` on, a range
// within its length that has not been written yet, so that writing them
// through a mapping cannot run out of space later; the length stays and the
// range still reads as zeros. 1 when reserved; 0 when the disk is full, the
// range is not within the file, or on a null handle.
int FileReserve(FileHandle file, int64_t offset, int64_t length);

// The file's length in bytes; -1 on a null handle or failure.
int64_t FileLength(FileHandle file);

// The disk space the file holds, in bytes; -1 on a null handle or failure.
int64_t FileReservedLength(FileHandle file);

// 1 when the file is a regular file on disk; 0 for anything else (device,
// pipe, socket, folder) or a null handle.
int FileIsDisk(FileHandle file);

// Closes the file and frees the handle. 0 on a null handle. Never a point at
// which the calling thread is ended, so it is safe in clean-up and destructors.
int FileClose(FileHandle file);

// Takes the name from a file that is open as `file`: from now on, or at the
// latest once its last handle closes, the name is gone, however the process
// ends; the handle and any mapping of it keep working. Nothing is done when
// the name no longer names that file. 1 when done.
int FileRemoveNameWhileOpen(FileHandle file, const char* name);

// Deletes the named file. 1 when removed, 0 when not (missing, a folder, no
// right to).
int RemoveFile(const char* name);

}  // namespace pcs::platform

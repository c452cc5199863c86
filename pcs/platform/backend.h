// pcs/platform/backend.h
//
// The calls the portable half of this layer (pcs/platform/*.cpp) makes into
// the system's backend (pcs/platform/linux or pcs/platform/windows). Each
// backend defines every function here; each does only what the system must
// do, and the logic both systems share stays in the portable file that calls
// it. Nothing outside pcs/platform includes this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pcs/platform/file.h"

namespace pcs::platform::backend {

// socket_startup.cpp: the start and stop of the system's socket layer that
// SocketStartUp and SocketCleanUp count. 1 when started; 0 when the system
// refused, which counts no start.
int SocketLayerStart();
void SocketLayerStop();

// debug_output.cpp: the trace channel's two ends. The debugger sees every
// text that no sink took (where the system has a debugger channel); standard
// error takes the texts only when tracing is wanted. StandardErrorWrite
// writes at most `length` bytes with one call: the count written, 0 or less
// on failure.
void DebuggerWrite(const char* text);
long StandardErrorWrite(const char* text, size_t length);

// file_mapping.cpp: the length of a regular file on disk, or -1 when the file
// is not one or its length cannot be read. MapView maps the first `size`
// bytes for reading and writing, shared with the file: the view, or null;
// UnmapView removes it.
int64_t MappableLength(FileHandle file);
void* MapView(FileHandle file, size_t size);
void UnmapView(void* view, size_t size);

// dynamic_library.cpp: the system's loader. LibraryOpen loads a library by
// its file name or path without any error shown to the person at the
// machine: the loader's handle, or null. LibrarySymbol is null when the
// library has no such function.
void* LibraryOpen(const char* file);
void LibraryClose(void* loaded);
void (*LibrarySymbol(void* loaded, const char* name))();
// 1 when the two names a library is asked for by are the same to the system.
int LibraryNamesMatch(const char* name, const char* other);
// The file name the companion library was built with.
const char* CompanionFileName();
// The folder of the module that holds this code (the PCS library, or the
// program when PCS is linked into it) with its final separator, in at most
// `room` bytes; 0 when it cannot be told.
int OwnModuleFolder(char* folder, size_t room);
// The dial-up service as the system has it: 1 present without a library to
// load, 0 absent, -1 a library to load as any other. A stand-in file a test
// named instead is there when DialUpStandInPresent answers 1.
int DialUpServiceWithoutLibrary();
int DialUpStandInPresent(const char* file);
// The longest path the system takes, without its NUL: below 4096.
size_t LongestPath();

}  // namespace pcs::platform::backend

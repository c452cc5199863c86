// pcs/platform/dynamic_library.h
//
// Libraries loaded at run time, asked for functions by name, and freed. The
// library's code names them as its design does; these tables say what each
// name means on each platform (names are matched without regard to case).
//
// Windows:
//
//   "rasapi32.dll"  The Remote Access Service's library, really loaded: that
//                   it loads proves that the service is installed.
//   "pcs.dll"       The dial-up companion, our own pcs.dll (see
//                   pcs/env/ras_companion.h): the file in the folder of the
//                   module that holds PCS is tried first, then the system
//                   loader's normal search.
//   anything else   A DLL as LoadLibraryA finds it.
//
// Linux:
//
//   "rasapi32.dll"  The dial-up service, which here is the PPP daemon. The
//                   load succeeds where pppd is installed (an executable
//                   /usr/sbin/pppd or /sbin/pppd); it only proves that the
//                   service is there, so the library has no functions.
//   "pcs.dll"       The dial-up companion, our own libpcsras.so (see
//                   pcs/env/ras_companion.h): the file next to the module that
//                   holds PCS is tried first, then the system loader's normal
//                   search path.
//   anything else   A shared library file as the system loader finds it; a
//                   name with a '/' is a path.
//
// Every operation answers null or 0 on failure. A library stays loaded while
// any handle to it is held; its functions must not be called once the last
// one is freed.
#pragma once

namespace pcs::platform {

struct LibraryObject;
using LibraryHandle = LibraryObject*;  // null: nothing loaded

// A function of a library, to be cast to its real type before the call.
using LibraryFunction = void (*)();

// Loads the library that the name stands for; null when it is not there or
// cannot be loaded (also when a library it needs is missing).
LibraryHandle LibraryLoad(const char* name);

// The library's exported function of that name; null when there is none.
LibraryFunction LibraryFind(LibraryHandle library, const char* name);

// Gives the handle back; 1, or 0 for a null handle.
int LibraryFree(LibraryHandle library);

// For tests. The file whose presence stands for the dial-up service in place
// of the system's pppd (it must be an executable regular file) or, on
// Windows, of rasapi32.dll (any regular file; nothing is loaded for it), or
// null for the system's again. The text is copied.
void SetDialUpServiceFile(const char* path);

// For tests. The one file loaded for "pcs.dll" in place of the usual lookup,
// or null for the usual lookup again. The text is copied.
void SetCompanionLibraryFile(const char* path);

}  // namespace pcs::platform

// pcs/platform/module_instance.h
//
// The instance handle of the module that carries the library: the address at
// which the module was loaded, saved once while the module is being loaded
// (on Windows by the DLL's entry point; the program's own module when the
// library is linked into a program). Once loaded, the module stays loaded
// until the process ends, also when the host frees it: the library's threads
// run its code until then.
#pragma once

namespace pcs::platform {

using ModuleHandle = void*;

// The handle saved at load time; null only if the loader could not tell.
ModuleHandle ModuleInstance();

}  // namespace pcs::platform

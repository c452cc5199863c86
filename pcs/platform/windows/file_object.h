// pcs/platform/windows/file_object.h
//
// The inside of a FileHandle on Windows, shared by the platform files that
// work on open files. Nothing outside pcs/platform/windows includes this.
#pragma once

#include <windows.h>

namespace pcs::platform {

struct FileObject {
  HANDLE handle;  // open, owned by the object
};

}  // namespace pcs::platform

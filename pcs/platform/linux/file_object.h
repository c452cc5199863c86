// pcs/platform/linux/file_object.h
//
// The inside of a FileHandle, shared by the platform files that work on open
// files. Nothing outside pcs/platform/linux includes this.
#pragma once

namespace pcs::platform {

struct FileObject {
  int descriptor;  // open, owned by the object
};

}  // namespace pcs::platform

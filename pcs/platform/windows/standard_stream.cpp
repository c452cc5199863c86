#include "pcs/platform/standard_stream.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace pcs::platform {
namespace {

HANDLE SystemHandleOf(int stream) {
  switch (stream) {
    case kStandardInput:
      return GetStdHandle(STD_INPUT_HANDLE);
    case kStandardOutput:
      return GetStdHandle(STD_OUTPUT_HANDLE);
    case kStandardError:
      return GetStdHandle(STD_ERROR_HANDLE);
    default:
      return nullptr;
  }
}

}  // namespace

// A console is a character device whose mode can be read; the C run time's
// isatty would also count the NUL device and a serial port.
int StreamIsTerminal(int stream) {
  HANDLE handle = SystemHandleOf(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return 0;
  DWORD mode = 0;
  return GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode) ? 1 : 0;
}

// The C run time turns CR LF into LF as it reads and LF into CR LF as it
// writes, unless the stream is in binary mode.
int SetStreamBinary(int stream) {
  if (stream != kStandardInput && stream != kStandardOutput && stream != kStandardError) return 0;
  return _setmode(stream, _O_BINARY) != -1 ? 1 : 0;
}

}  // namespace pcs::platform

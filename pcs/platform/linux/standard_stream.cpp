/*
 * Answers for the three standard streams alone: any other number gives 0, and setting binary mode
 * changes nothing, merely confirming the stream.
 */
#include "pcs/platform/standard_stream.h"

#include <unistd.h>

namespace pcs::platform {

int StreamIsTerminal(int stream) {
  if (stream != kStandardInput && stream != kStandardOutput && stream != kStandardError) return 0;
  return isatty(stream) == 1 ? 1 : 0;
}

// Streams never translate line ends here.
int SetStreamBinary(int stream) {
  return stream == kStandardInput || stream == kStandardOutput || stream == kStandardError ? 1 : 0;
}

}  // namespace pcs::platform

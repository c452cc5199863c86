#include "pcs/platform/terminal.h"

#include <cstring>

#include "pcs/platform/backend.h"
#include "pcs/platform/typed_line.h"

namespace pcs::platform {

bool TypedLine::Take(char byte) {
  if (byte == '\n') return true;
  // A line too long is still read to its end, so that its rest is not taken
  // for the next answer.
  if (length_ + 1 < size_) {
    buffer_[length_++] = byte;
  } else {
    tooLong_ = true;
  }
  return false;
}

int32_t TypedLine::Ended() {
  if (tooLong_) {
    Unanswered();
    return -2;
  }
  buffer_[length_] = '\0';
  return static_cast<int32_t>(length_);
}

int32_t TypedLine::Unanswered() {
  std::memset(buffer_, 0, length_);
  return -1;
}

TerminalHandle TerminalOpen() { return backend::TerminalMake(); }

int TerminalWrite(TerminalHandle terminal, const char* text) {
  if (terminal == nullptr || text == nullptr) return 0;
  return backend::TerminalWriteAll(terminal, text, std::strlen(text));
}

int32_t TerminalAsk(TerminalHandle terminal, const char* question, char* buffer, uint32_t size,
                    int echo) {
  if (terminal == nullptr || buffer == nullptr || size == 0) return -1;
  buffer[0] = '\0';
  TypedLine line(buffer, size);
  return backend::TerminalReadLine(terminal, question, echo, &line);
}

int TerminalCancelRead(TerminalHandle terminal) {
  if (terminal == nullptr) return 0;
  backend::TerminalCancel(terminal);
  return 1;
}

int TerminalClose(TerminalHandle terminal) {
  if (terminal == nullptr) return 0;
  backend::TerminalFree(terminal);
  return 1;
}

}  // namespace pcs::platform

// pcs/platform/typed_line.h
//
// The answer to a terminal's question as it is typed, byte by byte, into the
// asker's buffer, shared by the portable terminal.cpp and the backends that
// read the bytes. What does not make an answer is wiped from the buffer: it
// may be a password. Nothing outside pcs/platform includes this.
#pragma once

#include <cstdint>

namespace pcs::platform {

class TypedLine {
 public:
  // `size` is at least 1; the buffer holds an empty line until one ends.
  TypedLine(char* buffer, uint32_t size) : buffer_(buffer), size_(size) {}

  // Takes one byte typed; true at the line's end, when Ended() is the answer.
  bool Take(char byte);

  // The line that has ended: its length, NUL-terminated in the buffer; -2
  // when it did not fit in size - 1 bytes (the buffer is left empty).
  int32_t Ended();

  // The input ended, failed or was cancelled before the line did: -1, with
  // the buffer left empty.
  int32_t Unanswered();

 private:
  char* buffer_;
  uint32_t size_;
  uint32_t length_ = 0;
  bool tooLong_ = false;
};

}  // namespace pcs::platform

// pcs/platform/terminal.h
//
// The terminal the program was started from, for questions to the person at
// it (such as a password), whatever standard input and output are attached
// to. A handle is one open terminal, owned by whoever opened it until
// TerminalClose. Nothing is inherited by a child process.
#pragma once

#include <cstdint>

namespace pcs::platform {

struct TerminalObject;
using TerminalHandle = TerminalObject*;  // null: no terminal

// Opens the program's terminal for reading and writing; null when the program
// has none (started by a service, by cron, or detached from it).
TerminalHandle TerminalOpen();

// Writes the text (up to its NUL) to the terminal. 1 when all of it went out.
int TerminalWrite(TerminalHandle terminal, const char* text);

// Shows the question, then reads one line as the person types it, with the
// terminal's own line editing, into `buffer` without its line end,
// NUL-terminated. With echo 0 nothing typed is shown, from before the question
// appears until the read ends (and nothing is asked when the terminal cannot
// hide it); the terminal's settings are put back however the read ends. Where
// jobs can be stopped, a stop from the keyboard puts them back while stopped
// and every continue hides again, and a hangup or quit puts them back before
// it ends the process as it would have. The line's length; -1 when the input
// ended, the terminal failed or TerminalCancelRead came; -2 when the line did
// not fit in size - 1 bytes (it is read and dropped, the buffer is left empty).
int32_t TerminalAsk(TerminalHandle terminal, const char* question, char* buffer, uint32_t size,
                    int echo);

// Safe from any thread: ends a TerminalAsk under way with -1, and makes every
// later one end so at once. 1, or 0 on a null handle.
int TerminalCancelRead(TerminalHandle terminal);

// Closes the terminal and frees the handle; not while another thread reads
// from it. 0 on a null handle.
int TerminalClose(TerminalHandle terminal);

}  // namespace pcs::platform

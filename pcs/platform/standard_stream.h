// pcs/platform/standard_stream.h
//
// The program's standard input, output and error as a command-line tool sees
// them: whether one is a terminal, and a way to have its bytes pass unchanged.
#pragma once

namespace pcs::platform {

inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// 1 when the stream is attached to a terminal; 0 for a file, a pipe, a closed
// stream or a number that names no standard stream.
int StreamIsTerminal(int stream);

// Has the stream carry bytes unchanged (no line-end translation), so that a
// tool can read or write any bytes through it. 1 when it does so now.
int SetStreamBinary(int stream);

}  // namespace pcs::platform

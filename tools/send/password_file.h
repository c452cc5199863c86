// tools/send/password_file.h
//
// The proxy password that --proxy-password-file names: the first line of a
// file, or of standard input for "-", so that it need not be on the command
// line, where other users of the machine can see it.
#pragma once

#include <string>

namespace pcs::tools {

// Reads the password from `path` ("-": standard input) into `password`,
// without its line end (LF or CR LF). True when it was read and fits in the
// library's record; false with `password` empty and a line for the user in
// `error` otherwise. What was read and not kept is overwritten first.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error);

}  // namespace pcs::tools

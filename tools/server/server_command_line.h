// tools/server/server_command_line.h
//
// The command line of pcs-server: what it is asked to do and with which
// options, and the help text that describes them.
#pragma once

#include <string>
#include <vector>

#include "tools/server/reference_server.h"

namespace pcs::tools {

// pcs-server's port when none is given.
inline constexpr uint16_t kDefaultServerPort = 8080;

// pcs-server's exit statuses.
inline constexpr int kServerStopped = 0;      // stopped by a stop request, or help or version shown
inline constexpr int kServerCannotStart = 1;  // could not listen or start its threads
inline constexpr int kServerUsageError = 2;   // the command line was wrong

struct ServerCommand {
  enum class Action { kServe, kHelp, kVersion, kUsageError };

  Action action = Action::kServe;
  ReferenceServerOptions options;
  std::string error;  // kUsageError: what was wrong, in one line
};

// Reads the arguments after the program name. Options are "--name value",
// "--name=value" or, for those with a short form, "-x value"; --help and
// --version win over everything after them.
ServerCommand ParseServerCommandLine(const std::vector<std::string>& arguments);

// The text --help prints.
std::string ServerHelpText();

}  // namespace pcs::tools

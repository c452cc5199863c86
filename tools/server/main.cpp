// pcs-server: the reference PCS server as a program of its own. See
// server_command_line.cpp for its options and reference_server.h for what it
// answers.
#include <cstdio>
#include <string>
#include <vector>

#include "pcs/platform/open_file_limit.h"
#include "pcs/platform/stop_signal.h"
#include "tools/server/reference_server.h"
#include "tools/server/server_command_line.h"

int main(int argc, char** argv) {
  using namespace pcs;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const tools::ServerCommand command = tools::ParseServerCommandLine(arguments);
  switch (command.action) {
    case tools::ServerCommand::Action::kHelp:
      std::fputs(tools::ServerHelpText().c_str(), stdout);
      return tools::kServerStopped;
    case tools::ServerCommand::Action::kVersion:
      std::printf("pcs-server %s (protocol PCS/1.00)\n", PCS_TOOLS_VERSION);
      return tools::kServerStopped;
    case tools::ServerCommand::Action::kUsageError:
      std::fprintf(stderr, "pcs-server: %s\nTry 'pcs-server --help' for more information.\n",
                   command.error.c_str());
      return tools::kServerUsageError;
    case tools::ServerCommand::Action::kServe:
      break;
  }

  platform::RaiseOpenFileLimit();
  // Before any thread starts, so that none of the server's threads takes the
  // stop request that this one waits for.
  platform::BlockStopSignals();
  tools::ReferenceServer server;
  if (!server.Start(command.options)) {
    std::fprintf(stderr, "pcs-server: %s\n", server.Error().c_str());
    return tools::kServerCannotStart;
  }
  std::printf("pcs-server listening on %s\n", server.Endpoint().c_str());
  std::fflush(stdout);
  while (platform::WaitForStopSignal(-1) == 0) {
  }
  server.Stop();
  return tools::kServerStopped;
}

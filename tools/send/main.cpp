// pcs-send: a host of the PCS library on the command line. See
// send_command_line.cpp for its options and exit statuses, and sender.h for
// how it runs a request.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "pcs/platform/standard_stream.h"
#include "pcs/platform/stop_signal.h"
#include "tools/send/failure_report.h"
#include "tools/send/password_file.h"
#include "tools/send/request_data.h"
#include "tools/send/send_command_line.h"
#include "tools/send/sender.h"
#include "tools/server/reference_server.h"

namespace {

using namespace pcs;

// A password given on the command line is blanked in the program's own copy
// of it, so that a look at the running process does not show it.
void HidePassword(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char* word = argv[i];
    char* credentials = nullptr;
    if (std::strncmp(word, "--proxy-user=", 13) == 0) {
      credentials = word + 13;
    } else if (std::strcmp(word, "--proxy-user") == 0 && i + 1 < argc) {
      credentials = argv[++i];
    }
    char* colon = credentials == nullptr ? nullptr : std::strchr(credentials, ':');
    if (colon != nullptr) std::memset(colon + 1, '*', std::strlen(colon + 1));
  }
}

// The password --proxy-password-file names, into the options. 0, or the exit
// status when it cannot be had.
int TakePasswordFile(tools::SendOptions* options) {
  if (options->proxyPasswordFile.empty()) return 0;
  if (options->proxyPasswordFile == "-" &&
      platform::StreamIsTerminal(platform::kStandardInput) == 1) {
    std::fputs(
        "pcs-send: standard input is a terminal, which would show the password as it is typed; "
        "leave it out to be asked for it unseen\n",
        stderr);
    return tools::kSendUsageError;
  }
  std::string error;
  if (!tools::ReadPasswordFile(options->proxyPasswordFile, &options->proxyPassword, &error)) {
    std::fprintf(stderr, "pcs-send: %s\n", error.c_str());
    return tools::kSendLocalFailure;
  }
  options->proxyPasswordGiven = true;
  return 0;
}

int Send(tools::SendOptions options) {
  if (const int status = TakePasswordFile(&options); status != 0) return status;
  // Read before the stop signals are held back, so that a Ctrl-C while a
  // person types the data ends the program at once, as it would any other.
  std::vector<uint8_t> body;
  std::string error;
  if (!tools::ReadRequestData(options, &body, &error)) {
    std::fprintf(stderr, "pcs-send: %s\n", error.c_str());
    return tools::kSendLocalFailure;
  }
  // Before any thread starts, so that only this one takes a Ctrl-C.
  platform::BlockStopSignals();
  platform::SetStreamBinary(platform::kStandardOutput);

  tools::ReferenceServer server;
  if (options.demo) {
    if (server.Start({}) == 0) {
      std::fprintf(stderr, "pcs-send: the demo server did not start: %s\n", server.Error().c_str());
      return tools::kSendNotStarted;
    }
    options.server = "127.0.0.1";
    options.port = server.Port();
    std::fprintf(stderr, "pcs-send: a reference PCS server runs in this process on %s\n",
                 server.Endpoint().c_str());
    std::fprintf(stderr, "pcs-send: sending %zu bytes to its %s service\n", body.size(),
                 options.service.c_str());
  }
  tools::Sender sender(std::move(options), std::move(body));
  return sender.Run();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  tools::SendCommand command = tools::ParseSendCommandLine(arguments);
  HidePassword(argc, argv);
  switch (command.action) {
    case tools::SendCommand::Action::kHelp:
      std::fputs(tools::SendHelpText().c_str(), stdout);
      return tools::kSendReply;
    case tools::SendCommand::Action::kVersion:
      std::printf("%s\n", tools::SendVersionText().c_str());
      return tools::kSendReply;
    case tools::SendCommand::Action::kUsageError:
      std::fprintf(stderr, "pcs-send: %s\nTry 'pcs-send --help' for more information.\n",
                   command.error.c_str());
      return tools::kSendUsageError;
    case tools::SendCommand::Action::kSend:
      break;
  }
  try {
    return Send(std::move(command.options));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "pcs-send: %s\n", failure.what());
    return tools::kSendLocalFailure;
  }
}

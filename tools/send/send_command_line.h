// tools/send/send_command_line.h
//
// The command line of pcs-send: what it is asked to do and with which options,
// and the help text that describes them and the exit statuses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pcs/pcs_client.h"

namespace pcs::tools {

// pcs-send's server port when none is given: pcs-server's own default.
inline constexpr uint16_t kDefaultSendPort = 8080;

struct SendOptions {
  // Where the request's data comes from.
  enum class Data { kArgument, kFile, kStandardInput };

  std::string server = "127.0.0.1";
  uint16_t port = kDefaultSendPort;
  std::string service;
  Data source = Data::kStandardInput;
  std::string data;        // kArgument: the bytes; kFile: the file's name
  std::string outputPath;  // empty: standard output

  bool behindProxy = false;
  bool systemProxy = false;  // behind the proxy the system's settings choose
  std::string proxyHost;
  uint16_t proxyPort = 0;
  bool proxyUserGiven = false;
  std::string proxyUser;
  bool proxyPasswordGiven = false;
  std::string proxyPassword;
  std::string proxyPasswordFile;  // where to read the password from; "-": standard input

  int32_t linkMode = PCS_LINK_LAN;
  std::string linkName = "lan";
  bool demo = false;  // the server is one in this process; server and port are its own
};

struct SendCommand {
  enum class Action { kSend, kHelp, kVersion, kUsageError };

  Action action = Action::kSend;
  SendOptions options;
  std::string error;  // kUsageError: what was wrong, in one line
};

// Reads the arguments after the program name. --help and --version win over
// everything else. With --demo and no SERVICE, the request is "hello" to Echo.
SendCommand ParseSendCommandLine(const std::vector<std::string>& arguments);

// The text --help prints.
std::string SendHelpText();

// The line --version prints, without its line end.
std::string SendVersionText();

}  // namespace pcs::tools

#include "tools/send/send_command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <optional>

#include "tools/send/failure_report.h"
#include "tools/send/sender.h"

namespace pcs::tools {
namespace {

// Pairs a word that --link accepts with the library's link mode.
struct LinkName {
  const char* name;
  int32_t mode;
};
constexpr LinkName kLinkNames[] = {
    {"lan", PCS_LINK_LAN},
    {"none", PCS_LINK_NONE},
    {"dialup", PCS_LINK_DIALUP},
    {"auto", PCS_LINK_AUTO},
};

// A port from 1 to 65535, written with digits only.
std::optional<uint16_t> Port(const std::string& text) {
  // Five digits at most keep the value at 99999 or less, so the sum cannot overflow before the
  // range check. Leading zeros are allowed: "00080" is port 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// The status column of the help's table, with the line's text after it.
std::string StatusLine(int status, const char* text) {
  std::string number = std::to_string(status);
  // Pads the number to five places, so "17" and "130" both put the text in column 8. The
  // continuation lines in the table below start with seven spaces to line up with it, so a change
  // of this width must change them too.
  number.resize(5, ' ');
  return "  " + number + text + "\n";
}

std::string Footer() {
  std::string text =
      "DATA that starts with @ names a file whose bytes are sent; without DATA,\n"
      "standard input is sent. DATA that starts with - comes after --.\n"
      "\n"
      "The reference server, pcs-server, has the services Echo (replies with the\n"
      "data), Blob (replies with as many bytes as the data says, in decimal) and\n"
      "Slow (as Blob, trickling).\n"
      "\n"
      "When the proxy asks for credentials that were not given or were refused,\n"
      "pcs-send asks for them at the terminal, at most " +
      std::to_string(Sender::kMostQuestions) +
      " times. A password left\n"
      "out of --proxy-user, and not in --proxy-password-file, is asked for at\n"
      "once; it is never shown. A password on the command line\n"
      "(--proxy-user USER:PASSWORD) is visible to other users of the machine,\n"
      "in the list of processes at least while pcs-send starts: give it in a\n"
      "file, or at the question, instead.\n"
      "Ctrl-C cancels the request in flight. A progress bar shows on standard error\n"
      "while a long reply arrives, when standard error is a terminal.\n"
      "\n"
      "Exit status:\n";
  const struct {
    int status;
    const char* text;
  } statuses[] = {
      {kSendReply, "the reply came and was written"},
      {kSendLocalFailure,
       "the data or the proxy password could not be read, or the\n"
       "       reply could not be written"},
      {kSendUsageError, "the command line was wrong"},
      {kSendNotStarted,
       "the library (or the demo's server) did not start, or did not\n"
       "       take the request"},
      {SendStatusForFailure(PCS_ERR_BADREQUEST), "the request was incomplete (an empty host)"},
      {SendStatusForFailure(PCS_ERR_OFFLINE), "the network link is down (see --link)"},
      {SendStatusForFailure(PCS_ERR_CONNECT),
       "no connection to the server or proxy: refused, no such\n"
       "       host, or no answer within 30 seconds"},
      {SendStatusForFailure(PCS_ERR_ABORTED),
       "the connection broke off before the reply was complete"},
      {SendStatusForFailure(PCS_ERR_BADVERSION),
       "the server is not a PCS server, or refused the protocol\n"
       "       version"},
      {SendStatusForFailure(PCS_ERR_BADPLUGIN), "the server has no service of that name"},
      {SendStatusForFailure(PCS_ERR_FAILED),
       "any other failed exchange (such as a body the server refused)"},
      {SendStatusForFailure(PCS_ERR_PROXYAUTH),
       "the proxy asked for credentials, and none that it took were\n"
       "       given"},
      {kSendInterrupted, "cancelled by Ctrl-C"},
      {kSendTerminated, "cancelled by a request to terminate (SIGTERM)"},
  };
  for (const auto& line : statuses) text += StatusLine(line.status, line.text);
  return text;
}

// The parser, bound to the fields it fills.
struct Parser {
  // The app keeps references to the strings below and to the caller's SendOptions. The Parser is
  // therefore made on the heap and handed on by pointer, so that their addresses stay the same
  // after binding.
  std::unique_ptr<CLI::App> app;
  std::string proxy;
  std::string proxyUser;
  std::string port;
};

std::unique_ptr<Parser> MakeParser(SendOptions* options) {
  auto parser = std::make_unique<Parser>();
  parser->app = std::make_unique<CLI::App>(
      "Sends DATA to SERVICE on a PCS server through the PCS library, and writes\n"
      "the reply body to standard output.",
      "pcs-send");
  CLI::App& app = *parser->app;
  app.set_help_flag("-h,--help", "show this help and exit");
  app.get_formatter()->column_width(30);
  app.set_version_flag("-V,--version", SendVersionText(), "show the version and exit");
  app.add_option("SERVICE", options->service, "the service on the server, such as Echo")
      ->type_name("");
  app.add_option("DATA", options->data, "the data to send, or @FILE")->type_name("");
  app.add_option("-s,--server", options->server,
                 "the PCS server's host name or IPv4 address\n(default " + options->server + ")")
      ->type_name("HOST");
  parser->port = std::to_string(kDefaultSendPort);
  app.add_option("-p,--port", parser->port,
                 "the server's port (default " + std::to_string(kDefaultSendPort) + ")")
      ->type_name("N");
  app.add_option("-o,--output", options->outputPath,
                 "write the reply body to FILE, once it has\ncome whole")
      ->type_name("FILE");
  app.add_option("--proxy", parser->proxy,
                 "send through the HTTP proxy at HOST:PORT,\n"
                 "or through the one the system's proxy\n"
                 "settings choose for the server (system)")
      ->type_name("HOST:PORT|system");
  app.add_option("--proxy-user", parser->proxyUser,
                 "the proxy's credentials (Basic or Digest);\na password left out is asked for")
      ->type_name("USER[:PASSWORD]");
  app.add_option("--proxy-password-file", options->proxyPasswordFile,
                 "read the proxy user's password from the\n"
                 "first line of FILE (-: standard input)")
      ->type_name("FILE");
  app.add_option("--link", options->linkName,
                 "how the library watches the network link:\n"
                 "lan (a permanent network, the default),\n"
                 "none (always down), dialup (the dial-up\n"
                 "connections) or auto (dialup when the\n"
                 "dial-up service is there, else lan)")
      ->type_name("MODE");
  app.add_flag("--demo", options->demo,
               "run a reference server in this process on\n"
               "a free loopback port and send to it; with\n"
               "no SERVICE, \"hello\" to Echo");
  app.footer(Footer());
  return parser;
}

// Checks and fills in what the parser could not. An explanation when
// something will not do.
std::string Complete(const Parser& parser, SendOptions* options) {
  const auto given = [&](const char* name) { return !parser.app->get_option(name)->empty(); };
  if (options->demo && (given("--server") || given("--port"))) {
    return "--demo runs its own server: --server and --port do not go with it";
  }
  if (given("--proxy-user") && !given("--proxy")) return "--proxy-user needs --proxy";
  if (given("--proxy-password-file") && !given("--proxy-user")) {
    return "--proxy-password-file needs --proxy-user";
  }
  if (given("--proxy-password-file") && options->proxyPasswordFile.empty()) {
    return "--proxy-password-file takes a file name, or - for standard input";
  }
  const std::optional<uint16_t> port = Port(parser.port);
  if (!port) return "--port takes a number from 1 to 65535, not \"" + parser.port + "\"";
  options->port = *port;
  if (options->server.empty()) return "--server takes a host name or address";

  const auto link = std::find_if(std::begin(kLinkNames), std::end(kLinkNames),
                                 [&](const LinkName& l) { return options->linkName == l.name; });
  if (link == std::end(kLinkNames)) {
    return "--link takes lan, none, dialup or auto, not \"" + options->linkName + "\"";
  }
  options->linkMode = link->mode;

  if (given("--proxy") && parser.proxy == "system") {
    options->behindProxy = true;
    options->systemProxy = true;
  } else if (given("--proxy")) {
    const size_t colon = parser.proxy.rfind(':');
    const std::optional<uint16_t> proxyPort =
        colon == std::string::npos ? std::nullopt : Port(parser.proxy.substr(colon + 1));
    if (colon == 0 || !proxyPort) {
      return "--proxy takes HOST:PORT, such as 127.0.0.1:3128, or system, not \"" + parser.proxy +
             "\"";
    }
    options->behindProxy = true;
    options->proxyHost = parser.proxy.substr(0, colon);
    options->proxyPort = *proxyPort;
  }
  if (given("--proxy-user")) {
    const size_t colon = parser.proxyUser.find(':');
    options->proxyUserGiven = true;
    options->proxyUser = parser.proxyUser.substr(0, colon);
    if (options->proxyUser.empty()) return "--proxy-user takes USER or USER:PASSWORD";
    if (colon != std::string::npos) {
      options->proxyPasswordGiven = true;
      options->proxyPassword = parser.proxyUser.substr(colon + 1);
    }
    if (given("--proxy-password-file") && options->proxyPasswordGiven) {
      return "a password in --proxy-user does not go with --proxy-password-file";
    }
    if (options->proxyUser.size() >= PCS_PROXY_TEXT_SIZE ||
        options->proxyPassword.size() >= PCS_PROXY_TEXT_SIZE) {
      return "--proxy-user takes a user and a password of at most " +
             std::to_string(PCS_PROXY_TEXT_SIZE - 1) + " characters each";
    }
  }

  const bool serviceGiven = given("SERVICE");
  const bool dataGiven = given("DATA");
  if (!serviceGiven && !options->demo) return "no SERVICE was given";
  if (!serviceGiven) {
    options->service = "Echo";
    options->data = "hello";
    options->source = SendOptions::Data::kArgument;
  } else if (!dataGiven) {
    options->source = SendOptions::Data::kStandardInput;
  } else if (!options->data.empty() && options->data.front() == '@') {
    options->data.erase(0, 1);
    if (options->data.empty()) return "@FILE needs a file name";
    options->source = SendOptions::Data::kFile;
  } else {
    options->source = SendOptions::Data::kArgument;
  }
  if (options->service.empty()) return "SERVICE must not be empty";
  if (options->proxyPasswordFile == "-" && options->source == SendOptions::Data::kStandardInput) {
    return "--proxy-password-file - takes standard input, so the data must be DATA or @FILE";
  }
  return {};
}

}  // namespace

SendCommand ParseSendCommandLine(const std::vector<std::string>& arguments) {
  SendCommand command;
  std::unique_ptr<Parser> parser = MakeParser(&command.options);
  // The parser takes the arguments last first.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  // CLI11 reports help and version by exceptions that derive from ParseError, so their handlers
  // must come before the general one, or both requests would end as usage errors.
  try {
    parser->app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    command.action = SendCommand::Action::kHelp;
    return command;
  } catch (const CLI::CallForVersion&) {
    command.action = SendCommand::Action::kVersion;
    return command;
  } catch (const CLI::ParseError& failure) {
    command.action = SendCommand::Action::kUsageError;
    command.error = failure.what();
    return command;
  }
  // Runs only after a clean parse. An empty text means that nothing was wrong, and the action then
  // keeps its initial value.
  command.error = Complete(*parser, &command.options);
  if (!command.error.empty()) command.action = SendCommand::Action::kUsageError;
  return command;
}

std::string SendHelpText() {
  // Fresh options, so that the defaults shown are the built-in ones and not values from a command
  // line.
  SendOptions options;
  return MakeParser(&options)->app->help();
}

std::string SendVersionText() {
  return std::string("pcs-send ") + PCS_TOOLS_VERSION + " (protocol PCS/1.00)";
}

}  // namespace pcs::tools

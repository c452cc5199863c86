/*
 * Turns the arguments of pcs-server into a ServerCommand and builds the help text.
 * ParseServerCommandLine walks the arguments once, finds each option in the kOptions table by long
 * or short name, and hands its value to Apply, which checks it and stores it in the command's
 * options. An empty string from Apply means success; other text is an explanation that ends the
 * parse as a usage error. The help text takes the defaults it shows from the same constants and
 * option defaults that parsing starts from.
 */
#include "tools/server/server_command_line.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace pcs::tools {
namespace {

constexpr uint32_t kMostBodyBytes = 0x7FFFFFFFu;
// One day. Apply multiplies the seconds by 1000 in an int32_t, and 86400 * 1000 = 86400000 still
// fits; a limit above 2147483 would overflow there.
constexpr uint32_t kMostTimeoutSeconds = 86400;

struct OptionName {
  const char* longName;
  char shortName;  // '\0' for none
  bool takesValue;
};

// An entry here only makes an option recognised. One that takes a value also needs its own branch
// in Apply, and one that takes none is read as version unless its short name is 'h'.
constexpr OptionName kOptions[] = {
    {"address", 'a', true},          {"port", 'p', true},        {"max-body", '\0', true},
    {"max-connections", '\0', true}, {"threads", '\0', true},    {"timeout", '\0', true},
    {"slow-piece", '\0', true},      {"slow-pause", '\0', true}, {"help", 'h', false},
    {"version", 'V', false},
};

// A decimal number from `low` to `high`, written with digits only.
std::optional<uint64_t> Number(std::string_view text, uint64_t low, uint64_t high) {
  // Nineteen digits at most come to 9999999999999999999, which is below 2^64, so the sum in the
  // loop cannot wrap. Leading zeros count towards the length.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    // Signs, spaces and a decimal point are refused here too, so "+80" and "80 " are not numbers.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

// Sets the option from its value; an explanation when the value will not do.
std::string Apply(std::string_view name, const std::string& value,
                  ReferenceServerOptions* options) {
  // For --port 70000 this gives: --port takes a number from 0 to 65535, not "70000".
  const auto range = [&](uint64_t low, uint64_t high) {
    return "--" + std::string(name) + " takes a number from " + std::to_string(low) + " to " +
           std::to_string(high) + ", not \"" + value + "\"";
  };
  // The cast to the field's type does not check for loss, so `high` must fit the type of the field
  // passed in. A refused value leaves the field as it was.
  const auto take = [&](uint64_t low, uint64_t high, auto* field) -> std::string {
    const std::optional<uint64_t> number = Number(value, low, high);
    if (!number) return range(low, high);
    *field = static_cast<std::remove_pointer_t<decltype(field)>>(*number);
    return {};
  };
  if (name == "address") {
    if (value.empty()) return "--address takes an address";
    options->address = value;
    return {};
  }
  if (name == "port") return take(0, 65535, &options->port);
  if (name == "max-body") return take(0, kMostBodyBytes, &options->maxBodyBytes);
  if (name == "max-connections") return take(1, 1000000, &options->maxConnections);
  if (name == "threads") return take(1, 256, &options->threads);
  if (name == "slow-piece") return take(1, 65536, &options->slowPieceBytes);
  if (name == "slow-pause") return take(0, 3600000, &options->slowPauseMs);
  // timeout
  int32_t seconds = 0;
  // Every name not matched above ends here, so a new option without a branch would set the
  // timeout. The seconds go through a local so that the millisecond field changes only once the
  // range has been checked.
  std::string error = take(1, kMostTimeoutSeconds, &seconds);
  if (error.empty()) options->requestTimeoutMs = seconds * 1000;
  return error;
}

// Names must match in full and in case; abbreviations are not found. The pointer leads into the
// static table and stays valid.
const OptionName* FindLong(std::string_view name) {
  for (const OptionName& option : kOptions) {
    if (name == option.longName) return &option;
  }
  return nullptr;
}

const OptionName* FindShort(char name) {
  for (const OptionName& option : kOptions) {
    // Without the first test, a NUL character would match the first option that has no short form.
    if (option.shortName != '\0' && option.shortName == name) return &option;
  }
  return nullptr;
}

// Starts from a fresh command, so options read before the error are dropped.
ServerCommand UsageError(std::string error) {
  ServerCommand command;
  command.action = ServerCommand::Action::kUsageError;
  command.error = std::move(error);
  return command;
}

}  // namespace

ServerCommand ParseServerCommandLine(const std::vector<std::string>& arguments) {
  ServerCommand command;
  // Set before the loop so that a --port argument can override it. A repeated option is applied
  // again, and the last value stays.
  command.options.port = kDefaultServerPort;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const OptionName* option = nullptr;
    std::optional<std::string> value;
    // A bare "--" is too short for this branch; it goes to the short form, where '-' matches
    // nothing and is reported as unknown. Joined short forms such as "-p80" fit neither branch.
    if (argument.size() > 2 && argument.compare(0, 2, "--") == 0) {
      const size_t equals = argument.find('=');
      // For "--port=80", `equals` is 6 and the four characters "port" are looked up. Without an
      // equals sign the count is huge, and substr cuts it off at the end of the argument.
      option = FindLong(std::string_view(argument).substr(2, equals - 2));
      // "--port=" gives an empty value, not a missing one, so the next argument is not taken in
      // its place.
      if (equals != std::string::npos) value = argument.substr(equals + 1);
    } else if (argument.size() == 2 && argument[0] == '-') {
      option = FindShort(argument[1]);
    } else {
      return UsageError("unexpected argument \"" + argument + "\"");
    }
    if (option == nullptr) return UsageError("unknown option \"" + argument + "\"");
    if (!option->takesValue) {
      if (value) return UsageError(std::string("--") + option->longName + " takes no value");
      command.action =
          option->shortName == 'h' ? ServerCommand::Action::kHelp : ServerCommand::Action::kVersion;
      // Returning here leaves later arguments unread, mistakes included, while a mistake before
      // this point has already ended the parse.
      return command;
    }
    if (!value) {
      if (i + 1 == arguments.size()) {
        return UsageError(std::string("--") + option->longName + " needs a value");
      }
      // Moves past the value so that the loop does not read it as an option. The value is taken
      // even if it starts with a dash: "--port --help" is a range error, not a request for help.
      value = arguments[++i];
    }
    std::string error = Apply(option->longName, *value, &command.options);
    if (!error.empty()) return UsageError(std::move(error));
  }
  return command;
}

std::string ServerHelpText() {
  // A default-constructed set of options supplies the figures below, so a changed default shows up
  // in the help by itself. The port is the exception and comes from kDefaultServerPort, as in
  // parsing. Limits such as 65536 are written out in the text and must be kept in step with Apply
  // by hand.
  const ReferenceServerOptions defaults;
  return "Usage: pcs-server [OPTION]...\n"
         "The reference PCS server. It answers PCS requests (HTTP/1.0 POSTs of tagged\n"
         "data, straight or through a proxy) with its services until it is stopped by\n"
         "Ctrl-C or SIGTERM, one request on each connection.\n"
         "\n"
         "  -a, --address ADDR       listen on this numeric IPv4 or IPv6 address, or\n"
         "                           localhost (default " +
         defaults.address +
         ": loopback only;\n"
         "                           0.0.0.0 listens on every interface)\n"
         "  -p, --port N             listen on port N; 0 picks a free one (default " +
         std::to_string(kDefaultServerPort) +
         ")\n"
         "      --max-body BYTES     refuse request bodies longer than BYTES with 413\n"
         "                           (default " +
         std::to_string(defaults.maxBodyBytes) +
         ", that is 1 MiB; at most 2147483647)\n"
         "      --max-connections N  hold at most N connections at once; a further one\n"
         "                           is closed at once (default " +
         std::to_string(defaults.maxConnections) +
         ")\n"
         "      --threads N          serve on N threads (default " +
         std::to_string(defaults.threads) +
         ")\n"
         "      --timeout SECONDS    a request must come whole within SECONDS, and every\n"
         "                           piece of a reply be taken within it (default " +
         std::to_string(defaults.requestTimeoutMs / 1000) +
         ")\n"
         "      --slow-piece BYTES   Slow sends its reply BYTES at a time (default " +
         std::to_string(defaults.slowPieceBytes) +
         ",\n"
         "                           at most 65536)\n"
         "      --slow-pause MS      and waits MS milliseconds between pieces\n"
         "                           (default " +
         std::to_string(defaults.slowPauseMs) +
         ")\n"
         "  -h, --help               show this help and exit\n"
         "  -V, --version            show the version and exit\n"
         "\n"
         "Services, named by the request's PCS_ServiceName:\n"
         "  Echo   replies with the service data\n"
         "  Blob   replies with as many bytes as the service data asks for, as a\n"
         "         decimal count (the letters a to z over and over)\n"
         "  Slow   as Blob, but trickles the reply\n"
         "Another service name gets 500 Bad_Plugin_Name; a User-Agent other than\n"
         "PCS/1.00 gets 500 Bad_Version; a malformed request, or one whose head (up\n"
         "to and with its empty line) is longer than 8 KiB, gets 400 and is closed.\n"
         "\n"
         "On start it prints one line, \"pcs-server listening on ADDRESS:PORT\".\n"
         "It raises its own limit on open files as far as the system allows.\n"
         "\n"
         "Exit status: 0 after Ctrl-C or SIGTERM, and after --help or --version;\n"
         "1 when it cannot listen or start; 2 for a wrong command line.\n";
}

}  // namespace pcs::tools

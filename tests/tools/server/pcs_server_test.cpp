// pcs-server as a user runs it: its command line, its start line, and its
// stop on Ctrl-C or SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/raw_connection.h"
#include "tests/support/resource_census.h"
#include "tools/server/reference_server.h"
#include "tools/server/server_command_line.h"

namespace pcs::tools {
namespace {

using testing::ChildProcess;

// The macro must expand to a string literal, since the two parts are joined by literal
// concatenation before the string is built.
const std::string kProgram = PCS_TOOLS_BIN_DIR "/pcs-server";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// search in the caller, not as an exception.
std::string FileText(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The port in "pcs-server listening on 127.0.0.1:<port>"; 0 when the line is
// not of that form.
uint16_t ListeningPort(const std::string& line) {
  const std::string start = "pcs-server listening on 127.0.0.1:";
  // A search that may begin only at position 0 is a test for the prefix; the digits after it are
  // the port, so a line ending in ":49152" gives 49152.
  if (line.rfind(start, 0) != 0) return 0;
  return static_cast<uint16_t>(std::stoi(line.substr(start.size())));
}

// Each signal gets a process of its own. The steps depend on their order: the start line gives the
// port, the exchange shows that the server works, and only then is it told to stop.
TEST(PcsServer, ServesUntilAStopRequest) {
  for (const int signal : {SIGTERM, SIGINT}) {
    // Port 0 lets the system choose a free port, so the test cannot collide with another server;
    // the real number is known only from the start line.
    ChildProcess server(kProgram, {"--port", "0"});
    ASSERT_TRUE(server.Started());
    std::string line;
    ASSERT_TRUE(server.ReadLine(&line)) << "no start line";
    const uint16_t port = ListeningPort(line);
    ASSERT_NE(port, 0) << line;
    const testing::RawReply reply =
        testing::RawExchange(port, {testing::PcsRequestBytes(port, "Echo", "hello")});
    EXPECT_EQ(reply.Body(), "hello");
    ASSERT_TRUE(server.Signal(signal));
    EXPECT_EQ(server.Wait(), kServerStopped) << "signal " << signal;
    // The process has ended by now, so no later output can slip past this check.
    EXPECT_FALSE(server.ReadLine(&line, 100)) << "nothing more on standard output: " << line;
  }
}

TEST(PcsServer, ExitStatusesAndMessages) {
  ReferenceServer occupant;
  // The occupant lives until the end of the test, which keeps its port taken while the "--port"
  // case tries to listen on it.
  ASSERT_EQ(occupant.Start({}), 1);
  const std::string busyPort = std::to_string(occupant.Port());
  testing::ScratchFolder folder;
  // One run of the program per case. A null text means that the stream is not checked, not that it
  // must be empty.
  const struct {
    std::vector<std::string> arguments;
    int status;
    const char* output;  // a part of standard output, or null
    const char* error;   // a part of standard error, or null
  } cases[] = {
      {{"--help"}, kServerStopped, "--max-body BYTES", nullptr},
      {{"-h"}, kServerStopped, "(default 1048576, that is 1 MiB", nullptr},
      {{"--version"}, kServerStopped, "pcs-server 0.", nullptr},
      {{"--port", busyPort}, kServerCannotStart, nullptr, "cannot listen on 127.0.0.1:"},
      {{"--address", "localhost.example"}, kServerCannotStart, nullptr, "not a numeric"},
      {{"--bogus"}, kServerUsageError, nullptr, "unknown option \"--bogus\""},
      {{"--port", "65536"}, kServerUsageError, nullptr, "--port takes a number from 0 to 65535"},
      {{"--port"}, kServerUsageError, nullptr, "--port needs a value"},
      {{"now"}, kServerUsageError, nullptr, "unexpected argument \"now\""},
  };
  for (const auto& c : cases) {
    const std::string context = c.arguments.front();
    const std::string errorPath = folder.Path() + "stderr";
    ChildProcess server(kProgram, c.arguments, errorPath);
    ASSERT_TRUE(server.Started());
    std::string output;
    // Standard output is read to its end before the wait, so the child is not left writing to a
    // reader that has stopped.
    for (std::string line; server.ReadLine(&line);) output += line + "\n";
    EXPECT_EQ(server.Wait(), c.status) << context;
    // Read after the wait, when the process can add nothing more to the file.
    const std::string error = FileText(errorPath);
    if (c.output != nullptr) {
      EXPECT_NE(output.find(c.output), std::string::npos) << output;
    }
    if (c.error != nullptr) {
      EXPECT_NE(error.find(c.error), std::string::npos) << context << ": " << error;
      // Beyond the expected text, the message has to begin with the program's name.
      EXPECT_EQ(error.rfind("pcs-server: ", 0), 0u) << error;
    }
  }
}

// The arguments mix the three ways to give a value: "--name=value", "--name value" and the short
// "-p value".
TEST(ServerCommandLine, SetsEveryOption) {
  const ServerCommand command = ParseServerCommandLine(
      {"--address=::1", "-p", "1234", "--max-body", "10", "--max-connections=5", "--threads", "3",
       "--timeout", "7", "--slow-piece", "9", "--slow-pause", "0"});
  ASSERT_EQ(command.action, ServerCommand::Action::kServe) << command.error;
  EXPECT_EQ(command.options.address, "::1");
  EXPECT_EQ(command.options.port, 1234);
  EXPECT_EQ(command.options.maxBodyBytes, 10u);
  EXPECT_EQ(command.options.maxConnections, 5u);
  EXPECT_EQ(command.options.threads, 3);
  // The option counts seconds and the field milliseconds: 7 becomes 7000.
  EXPECT_EQ(command.options.requestTimeoutMs, 7000);
  EXPECT_EQ(command.options.slowPieceBytes, 9u);
  EXPECT_EQ(command.options.slowPauseMs, 0);

  // An empty command line is valid and leaves the defaults in place.
  const ServerCommand defaults = ParseServerCommandLine({});
  EXPECT_EQ(defaults.options.address, "127.0.0.1");
  EXPECT_EQ(defaults.options.port, kDefaultServerPort);
}

// Several values lie just past a bound: 2147483648 is one above the largest body limit, 65537 one
// above the largest piece, 0 one below the fewest threads. Others, such as "1.5" and the empty
// value, are not whole numbers at all.
TEST(ServerCommandLine, RefusesValuesOutOfRange) {
  const struct {
    std::vector<std::string> arguments;
    const char* error;
  } cases[] = {
      {{"--max-body", "2147483648"}, "--max-body takes a number from 0 to 2147483647"},
      {{"--threads", "0"}, "--threads takes a number from 1 to 256"},
      {{"--timeout", "1.5"}, "--timeout takes a number"},
      {{"--slow-piece", "65537"}, "--slow-piece takes a number from 1 to 65536"},
      {{"--port", "-1"}, "--port takes a number"},
      {{"--port", ""}, "--port takes a number"},
      {{"--help=yes"}, "--help takes no value"},
      {{"-x"}, "unknown option \"-x\""},
  };
  for (const auto& c : cases) {
    const ServerCommand command = ParseServerCommandLine(c.arguments);
    EXPECT_EQ(command.action, ServerCommand::Action::kUsageError) << c.arguments.front();
    // Only a part of the message is compared, so a case may leave out the range that follows
    // "takes a number".
    EXPECT_NE(command.error.find(c.error), std::string::npos) << command.error;
  }
}

}  // namespace
}  // namespace pcs::tools

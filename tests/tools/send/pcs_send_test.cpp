// pcs-send as a user runs it: against the reference server in this process
// or pcs-server on IPv6 loopback, through a real squid that asks for
// credentials (named by the command line or by the system's proxy settings),
// at a pseudo-terminal where the test plays the person who answers, and
// stopped by Ctrl-C.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/environment.h"
#include "tests/support/file_contents.h"
#include "tests/support/resource_census.h"
#include "tests/support/scripted_server.h"
#include "tests/support/squid_proxy.h"
#include "tests/support/wait_until.h"
#include "tools/send/failure_report.h"
#include "tools/server/reference_server.h"
#include "tools/server/service_answer.h"

namespace pcs::tools {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;
using testing::ReadWholeFile;
using testing::ScratchFolder;
using testing::SquidProxy;

// PCS_TOOLS_BIN_DIR must be a string literal from the build, because it is joined to the name by
// literal concatenation. The tests start this file as a child process, so the program has to be
// built before they run.
const std::string kProgram = PCS_TOOLS_BIN_DIR "/pcs-send";
// The account PcsSendProxyTest sets squid up with. The terminal tests also spell these values out
// in the text they type and expect, so a change here has to be made there too.
constexpr char kUser[] = "aladdin";
constexpr char kPassword[] = "open sesame";

// Builds the expected reply to Blob and Slow without asking a server: byte i comes from
// BlobByte(i), so the reply can be checked at each position and not just by its length.
std::string BlobBytes(size_t count) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i) bytes[i] = BlobByte(i);
  return bytes;
}

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1 and "a"
// gives 0. A test that expects 1 therefore also requires that the message ends its line.
size_t LineCount(const std::string& text) {
  size_t lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

// The system's proxy settings as libproxy reads them from the environment,
// which pcs-send inherits: http_proxy and no_proxy as given (null: unset),
// every other form unset.
void SystemProxySettings(const char* httpProxy, const char* noProxy) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "all_proxy"}) {
    // The upper-case forms and all_proxy are cleared too, or a setting from the developer's own
    // shell could decide which proxy is chosen. The change is made in the test's process and
    // inherited by children started later, so callers undo it with two nulls when they are done.
    testing::UnsetEnvironment(name);
  }
  if (httpProxy != nullptr) testing::SetEnvironment("http_proxy", httpProxy);
  if (noProxy != nullptr) testing::SetEnvironment("no_proxy", noProxy);
}

// Standard error to the file at errorPath (none: it stays the test's), and a
// terminal of its own when asked for.
ChildOptions Options(const std::string& errorPath, bool terminal = false) {
  ChildOptions options;
  options.errorPath = errorPath;
  options.terminal = terminal;
  return options;
}

// What one run of pcs-send left: its status, standard output and error.
struct SendRun {
  // An empty optional equals no number, so a run that left no status fails the comparison with the
  // expected one.
  std::optional<int> status;
  std::string output;
  std::string error;
};

// Gives each test a reference server, its port and a scratch folder of its own, since gtest builds
// a new fixture object for every test. Tests start the program through Run when only the result
// counts, and use ChildProcess directly when they must act while it runs.
class PcsSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReferenceServerOptions options;
    // Slow sends 1000 bytes and then pauses 50 ms, so the size asked for sets how long a request
    // lasts: 20000 bytes are 20 pieces and take about a second.
    options.slowPieceBytes = 1000;
    options.slowPauseMs = 50;
    // Small enough that the 5000-byte Echo in the failure test is refused, while the other
    // requests fit.
    options.maxBodyBytes = 4096;
    // A fatal failure in SetUp keeps gtest from running the test body, so no test talks to a
    // server that did not start.
    ASSERT_EQ(server_.Start(options), 1) << server_.Error();
    // No port is set in the options, so the number is known once the server has started.
    port_ = std::to_string(server_.Port());
  }

  // Runs pcs-send to its end with standard error in a file, and standard
  // input from `input` when it is given.
  SendRun Run(const std::vector<std::string>& arguments, const std::string& input = "") {
    ChildOptions options = Options(folder_.Path() + "stderr");
    // An empty string means no redirection at all, so this helper cannot hand the program an empty
    // standard input.
    if (!input.empty()) {
      options.inputPath = folder_.Path() + "stdin";
      EXPECT_TRUE(testing::WriteWholeFile(options.inputPath, input));
    }
    ChildProcess child(kProgram, arguments, options);
    EXPECT_TRUE(child.Started());
    SendRun run;
    // Output is read to its end before the wait, because a child blocked on writing output that
    // nobody reads would not exit.
    EXPECT_TRUE(child.ReadAll(&run.output, 30000));
    run.status = child.Wait(30000);
    // Read after the child has ended, when nothing more can be added to the file.
    run.error = ReadWholeFile(options.errorPath);
    return run;
  }

  // Puts the port in front, so To({"Echo", "hello"}) becomes --port N Echo hello. The tests that
  // label a case with arguments[2] rely on these two extra elements.
  std::vector<std::string> To(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--port", port_});
    return arguments;
  }

  ReferenceServer server_;
  std::string port_;
  // Path() is joined directly to file names, so it has to end with a separator.
  ScratchFolder folder_;
};

TEST_F(PcsSendTest, WritesTheReplyToStandardOutput) {
  // The length is given because the constructor that takes just a pointer would stop at the NUL
  // and leave "one".
  const std::string withNul("one\0two", 7);
  ASSERT_TRUE(testing::WriteWholeFile(folder_.Path() + "data", withNul));
  const struct {
    std::vector<std::string> arguments;
    std::string input;  // standard input; empty: none
    std::string reply;
  } cases[] = {
      {To({"Echo", "hello"}), "", "hello"},
      {To({"Echo", "@" + folder_.Path() + "data"}), "", withNul},  // every byte, past a NUL
      {To({"Echo"}), "from standard input\n", "from standard input\n"},
      {To({"Echo", ""}), "", ""},
      {To({"--", "Echo", "-x"}), "", "-x"},
      {{"-s", "localhost", "-p", port_, "Blob", "100"}, "", BlobBytes(100)},
      // A second of trickling: no bar, standard error is not a terminal.
      {To({"Slow", "20000"}), "", BlobBytes(20000)},
  };
  for (const auto& c : cases) {
    const SendRun run = Run(c.arguments, c.input);
    // Element 2 is the service behind the two that To adds. In the cases with "--" or -s it is
    // another word, which does no harm in a label, but a case needs at least three arguments.
    const std::string context = c.arguments[2];
    EXPECT_EQ(run.status, kSendReply) << context << ": " << run.error;
    EXPECT_EQ(run.output, c.reply) << context;
    // Also holds standard error to silence on success, so a stray notice fails the test even when
    // the reply is right.
    EXPECT_EQ(run.error, "") << context;
  }
}

TEST_F(PcsSendTest, LongReplyGoesToTheOutputFileWhole) {
  const std::string path = folder_.Path() + "reply";
  const SendRun run = Run(To({"Blob", "3000000", "-o", path}));
  EXPECT_EQ(run.status, kSendReply) << run.error;
  // With -o the reply goes to the file alone, so standard output must stay empty.
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.error, "");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both three-megabyte strings on a
  // mismatch.
  EXPECT_TRUE(ReadWholeFile(path) == BlobBytes(3000000)) << "the file differs from the reply";
}

TEST_F(PcsSendTest, FailuresHaveAStatusAndOneLineThatSayWhatHappened) {
  // Starting and stopping a server yields a port number that was just in use and has no listener
  // now, so a connect to it is refused at once instead of timing out.
  ReferenceServer gone;
  ASSERT_EQ(gone.Start({}), 1);
  const std::string refusedPort = std::to_string(gone.Port());
  gone.Stop();
  // Answers with a well-formed 200 under another Server name. The program must report a foreign
  // server rather than pass "hi" on as a reply.
  testing::ScriptedServer other(
      {.reply = "HTTP/1.0 200 OK\r\nServer: other/2.0\r\nContent-Length: 2\r\n\r\nhi"});
  ASSERT_NE(other.Port(), 0);
  const std::string output = folder_.Path() + "reply";
  const std::string longPassword = folder_.Path() + "long-password";
  // 256 characters are one past the limit of 255 that the message names; the newline just ends the
  // line.
  ASSERT_TRUE(testing::WriteWholeFile(longPassword, std::string(256, 'p') + "\n"));
  // No proxy is expected at port 1, so trying it would end in a connect failure. The
  // kSendLocalFailure these cases expect shows that the password file is dealt with first.
  const auto withPasswordFile = [&](const std::string& path) {
    return To({"--proxy", "127.0.0.1:1", "--proxy-user", kUser, "--proxy-password-file", path,
               "Echo", "x", "-o", output});
  };
  const struct {
    std::vector<std::string> arguments;
    // Request failures are kSendFailureBase plus the number of the failure. The base works out as
    // 10: the missing service is base + 6 here, and the help text checked in CommandLine lists it
    // as 16.
    int status;
    std::string line;  // a part of the line on standard error
  } cases[] = {
      {To({"Nope", "x", "-o", output}), kSendFailureBase + 6,
       "the server at 127.0.0.1:" + port_ + " has no service named \"Nope\""},
      {{"--port", refusedPort, "Echo", "x", "-o", output},
       kSendFailureBase + 3,
       "could not connect to the server at 127.0.0.1:" + refusedPort + ": refused"},
      {To({"--link", "none", "Echo", "x"}), kSendFailureBase + 2,
       "the network link is down (link mode none)"},
      {{"--port", std::to_string(other.Port()), "Echo", "x", "-o", output},
       kSendFailureBase + 5,
       "is not a PCS server"},
      {To({"Echo", std::string(5000, 'x')}), kSendFailureBase + 7, "it refused the request"},
      {To({"Blob", "x"}), kSendFailureBase + 7, "the exchange with the server at 127.0.0.1:"},
      {To({"Echo", "@" + folder_.Path() + "missing"}), kSendLocalFailure,
       "cannot read " + folder_.Path() + "missing: No such file"},
      {To({"Echo", "x", "-o", folder_.Path() + "no/such/folder"}), kSendLocalFailure,
       "cannot write the reply to " + folder_.Path() + "no/such/folder"},
      {withPasswordFile(folder_.Path() + "missing"), kSendLocalFailure,
       "cannot read the proxy password from " + folder_.Path() + "missing: No such file"},
      {withPasswordFile(longPassword), kSendLocalFailure,
       "the proxy password in " + longPassword + " is longer than 255 characters"},
  };
  for (const auto& c : cases) {
    const SendRun run = Run(c.arguments);
    // Reads elements 2 and 3, so a new case needs at least four arguments.
    const std::string context = c.arguments[2] + " " + c.arguments[3];
    EXPECT_EQ(run.status, c.status) << context << ": " << run.error;
    EXPECT_EQ(run.output, "") << context;
    // rfind with position 0 can match just at the start, which makes this a test for the prefix; 0
    // means the text begins with it.
    EXPECT_EQ(run.error.rfind("pcs-send: ", 0), 0u) << context << ": " << run.error;
    EXPECT_NE(run.error.find(c.line), std::string::npos) << context << ": " << run.error;
    // Together with the prefix check this pins the report to one complete line, ended by its
    // newline.
    EXPECT_EQ(LineCount(run.error), 1u) << context << ": " << run.error;
    // The cases share one output path, so a file with content left behind by one case would fail
    // the later ones as well.
    EXPECT_EQ(ReadWholeFile(output), "") << context << ": a failed request leaves no file";
  }
}

// Runs the program without the fixture's port, since help, version and usage errors are settled
// before a request is made. The wording of the messages is checked in parts, so text around those
// parts can change without touching the table.
TEST_F(PcsSendTest, CommandLine) {
  const struct {
    std::vector<std::string> arguments;
    int status;
    // Null skips the check for that stream; it does not require the stream to be empty.
    const char* output;  // a part of standard output, or null
    const char* error;   // a part of standard error, or null
  } cases[] = {
      {{"--help"}, kSendReply, "Exit status:", nullptr},
      {{"-h"}, kSendReply, "  16   the server has no service of that name", nullptr},
      {{"--version"}, kSendReply, "pcs-send 0.", nullptr},
      {{}, kSendUsageError, nullptr, "no SERVICE was given"},
      {{"--port", "0", "Echo"}, kSendUsageError, nullptr, "--port takes a number from 1 to 65535"},
      {{"--port", "http", "Echo"}, kSendUsageError, nullptr, "--port takes a number"},
      {{"--link", "wifi", "Echo"}, kSendUsageError, nullptr, "--link takes lan, none, dialup"},
      {{"--proxy", "127.0.0.1", "Echo"}, kSendUsageError, nullptr, "--proxy takes HOST:PORT"},
      {{"--proxy", ":3128", "Echo"}, kSendUsageError, nullptr, "--proxy takes HOST:PORT"},
      {{"--proxy-user", "a:b", "Echo"}, kSendUsageError, nullptr, "--proxy-user needs --proxy"},
      {{"--proxy", "127.0.0.1:3128", "--proxy-user", ":b", "Echo"},
       kSendUsageError,
       nullptr,
       "--proxy-user takes USER"},
      {{"--demo", "--port", "1"}, kSendUsageError, nullptr, "--demo runs its own server"},
      {{"--bogus", "Echo"}, kSendUsageError, nullptr, "--bogus"},
      {{"Echo", "a", "b"}, kSendUsageError, nullptr, "b"},
      {{"Echo", "@"}, kSendUsageError, nullptr, "@FILE needs a file name"},
      {{"", "x"}, kSendUsageError, nullptr, "SERVICE must not be empty"},
      {{"--proxy", "h:1", "--proxy-password-file", "pw", "Echo", "x"},
       kSendUsageError,
       nullptr,
       "--proxy-password-file needs --proxy-user"},
      {{"--proxy", "h:1", "--proxy-user", "a:b", "--proxy-password-file", "pw", "Echo", "x"},
       kSendUsageError,
       nullptr,
       "a password in --proxy-user does not go with --proxy-password-file"},
      {{"--proxy", "h:1", "--proxy-user", "a", "--proxy-password-file", "", "Echo", "x"},
       kSendUsageError,
       nullptr,
       "--proxy-password-file takes a file name"},
      {{"--proxy", "h:1", "--proxy-user", "a", "--proxy-password-file", "-", "Echo"},
       kSendUsageError,
       nullptr,
       "--proxy-password-file - takes standard input, so the data must be DATA or @FILE"},
  };
  for (const auto& c : cases) {
    const SendRun run = Run(c.arguments);
    // front() on an empty vector is undefined, and the case without arguments has one.
    const std::string context = c.arguments.empty() ? "(none)" : c.arguments.front();
    EXPECT_EQ(run.status, c.status) << context << ": " << run.error;
    if (c.output != nullptr) {
      EXPECT_NE(run.output.find(c.output), std::string::npos) << context << ": " << run.output;
    }
    if (c.error != nullptr) {
      EXPECT_NE(run.error.find(c.error), std::string::npos) << context << ": " << run.error;
      // Usage errors carry the same prefix as failed requests.
      EXPECT_EQ(run.error.rfind("pcs-send: ", 0), 0u) << run.error;
    }
  }
}

TEST_F(PcsSendTest, DemoSendsHelloToAServerOfItsOwn) {
  const SendRun run = Run({"--demo"});
  EXPECT_EQ(run.status, kSendReply) << run.error;
  // The newline belongs to the demo: the parser fills in "hello" without one, and Echo hello
  // outside the demo is expected to write just those five characters.
  EXPECT_EQ(run.output, "hello\n");
  EXPECT_NE(run.error.find("a reference PCS server runs in this process on 127.0.0.1:"),
            std::string::npos)
      << run.error;
}

// Each signal has its own status and message, so a script can tell Ctrl-C from a request to
// terminate. Both must end a reply that is still trickling in, well before it would be complete.
TEST_F(PcsSendTest, StopSignalCancelsTheRequestInFlight) {
  const struct {
    int signal;
    int status;
    const char* line;
  } cases[] = {
      {SIGINT, kSendInterrupted,
       "pcs-send: cancelled by Ctrl-C before the reply came; nothing was written\n"},
      {SIGTERM, kSendTerminated,
       "pcs-send: cancelled by a request to terminate before the reply came; nothing was "
       "written\n"},
  };
  for (const auto& c : cases) {
    const std::string errorPath = folder_.Path() + "stderr";
    const std::string output = folder_.Path() + "reply";
    // 200 pieces, 50 ms apart: ten seconds, unless it is cancelled.
    ChildProcess child(kProgram, To({"Slow", "200000", "-o", output}), Options(errorPath));
    ASSERT_TRUE(child.Started());
    // The signal has to arrive while the request is in flight. Sent right after the start, it
    // could hit the program before it has its handlers in place or a connection open.
    ASSERT_TRUE(testing::WaitUntil([&] { return server_.OpenConnections() == 1; }, 10000));
    // Taken before the signal is sent, so the measured time covers delivery, cancelling and exit.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.Signal(c.signal));
    EXPECT_EQ(child.Wait(5000), c.status) << c.line;
    const auto took = std::chrono::steady_clock::now() - sent;
    // The full reply would take about ten seconds, so 1.5 seconds leaves room for a slow machine
    // and still tells a cancel from a request that ran on.
    EXPECT_LT(took, std::chrono::milliseconds(1500)) << c.line;
    // The whole file is compared, so neither a second message nor a progress bar may be in it.
    EXPECT_EQ(ReadWholeFile(errorPath), c.line);
    EXPECT_EQ(ReadWholeFile(output), "") << "no reply file after a cancel";
    // The server must see the connection close too. The next case waits for a count of 1, which
    // would be met by the old connection if it were still counted.
    EXPECT_TRUE(testing::WaitUntil([&] { return server_.OpenConnections() == 0; }));
  }
}

TEST_F(PcsSendTest, ReachesPcsServerOnIPv6Loopback) {
  // Port 0 lets the system pick a free port, so the number has to be learned from the line the
  // server prints.
  ChildProcess server(PCS_TOOLS_BIN_DIR "/pcs-server", {"--address", "::1", "--port", "0"});
  ASSERT_TRUE(server.Started());
  std::string line;
  ASSERT_TRUE(server.ReadLine(&line, 10000)) << "no start line";
  const std::string start = "pcs-server listening on [::1]:";
  ASSERT_EQ(line.rfind(start, 0), 0u) << line;
  // What follows the prefix is the port: "pcs-server listening on [::1]:40123" gives "40123". The
  // address is passed in brackets, as the server prints it.
  const SendRun run = Run({"--server", "[::1]", "--port", line.substr(start.size()), "Echo", "v6"});
  EXPECT_EQ(run.status, kSendReply) << run.error;
  EXPECT_EQ(run.output, "v6");
  EXPECT_TRUE(server.Signal(SIGTERM));
  // For the server SIGTERM is the normal way to stop and gives 0, unlike pcs-send, where it
  // cancels a request and has a status of its own.
  EXPECT_EQ(server.Wait(10000), 0);
}

TEST_F(PcsSendTest, ASystemProxySettingThatCannotBeReadFailsTheConnectWithItsCause) {
  // Makes the program report the cause of the failure on standard error, in addition to its usual
  // line.
  testing::SetEnvironment("PCS_DEBUG", "1");
  // Port 99999 is above 65535, the highest port there is, so the setting cannot be used as a proxy
  // address.
  SystemProxySettings("http://127.0.0.1:99999", nullptr);
  const SendRun run = Run(To({"--proxy", "system", "Echo", "x"}));
  // The same status as a refused connection. The server itself is up and reachable, so this also
  // shows that the program does not quietly go round a proxy setting it cannot use.
  EXPECT_EQ(run.status, kSendFailureBase + 3) << run.error;
  EXPECT_EQ(run.output, "");
  EXPECT_NE(run.error.find("the system's proxy setting cannot be read: \"http://127.0.0.1:99999\""),
            std::string::npos)
      << run.error;
  EXPECT_NE(run.error.find("pcs-send: could not connect to the server at 127.0.0.1:" + port_ +
                           " or the proxy the system chose for it: refused, no such host, no "
                           "answer within 30 seconds, or the system's proxy setting could not "
                           "be used (PCS_DEBUG=1 shows why)\n"),
            std::string::npos)
      << run.error;
  // The variables live in the test's own process and would reach the children of later tests. The
  // checks above are EXPECTs, which do not return early, so this clean-up is reached even when one
  // fails.
  testing::UnsetEnvironment("PCS_DEBUG");
  SystemProxySettings(nullptr, nullptr);
}

// The pseudo-terminal tests: the test is the person at pcs-send's terminal.
TEST_F(PcsSendTest, ProgressBarShowsOnATerminal) {
  ChildProcess child(kProgram, To({"Slow", "20000"}), Options("", true));
  ASSERT_TRUE(child.Started());
  EXPECT_TRUE(child.WaitForTerminal("%  ", 10000)) << child.TerminalOutput();
  // 20000 bytes divided by 1024 are 19.53, shown with one decimal as 19.5 KiB.
  EXPECT_TRUE(child.WaitForTerminal(" of 19.5 KiB", 10000)) << child.TerminalOutput();
  std::string reply;
  // The reply is read from standard output, apart from the terminal, so the drawing of the bar
  // cannot mix with its bytes.
  EXPECT_TRUE(child.ReadAll(&reply, 10000));
  EXPECT_EQ(child.Wait(10000), kSendReply);
  EXPECT_TRUE(reply == BlobBytes(20000));
  // Picks up what the program drew after the last wait, including the final clearing of the line.
  child.DrainTerminal();
  // The bar is taken off its line at the end.
  const std::string& shown = child.TerminalOutput();
  // A carriage return as the last character leaves the cursor at the start of the line, where the
  // next text begins.
  EXPECT_EQ(shown.back(), '\r') << shown;
}

TEST_F(PcsSendTest, HoweverThePasswordQuestionEndsTheTerminalIsLeftAsItWas) {
  const struct {
    const char* name;
    // Control characters go through the terminal, which turns \x03 into an interrupt and \x04 at
    // the start of a line into end of input, as the keys would.
    const char* typed;  // at the question, or null
    int signal;         // sent to pcs-send at the question, or 0
    int status;
    const char* error;  // a part of standard error, or null
  } cases[] = {
      {"Ctrl-C", "\x03", 0, kSendInterrupted, "cancelled by Ctrl-C"},
      {"end of input", "\x04", 0, kSendFailureBase + 8, "no password was given"},
      {"a hangup", nullptr, SIGHUP, 128 + SIGHUP, nullptr},
  };
  for (const auto& c : cases) {
    // The user is given without a password, so the question comes before the proxy is contacted
    // and the test needs no squid.
    ChildProcess child(kProgram,
                       {"--proxy", "127.0.0.1:1", "--proxy-user", kUser, "-p", port_, "Echo", "x"},
                       Options(folder_.Path() + "stderr", true));
    ASSERT_TRUE(child.Started());
    // Nothing may be typed or signalled before the question shows, because until then echo may
    // still be on and the program is not yet waiting for an answer.
    ASSERT_TRUE(child.WaitForTerminal("Password for aladdin at proxy 127.0.0.1:1: "))
        << c.name << ":\n"
        << child.TerminalOutput();
    EXPECT_EQ(child.TerminalEchoes(), false) << c.name << ": what is typed now is not shown";
    if (c.typed != nullptr) {
      ASSERT_TRUE(child.TypeAtTerminal(c.typed));
    }
    if (c.signal != 0) {
      ASSERT_TRUE(child.Signal(c.signal));
    }
    // For the hangup this is 128 + 1 = 129, the shell convention for a process ended by a signal,
    // so handling SIGHUP to restore the terminal must not turn it into an ordinary exit.
    EXPECT_EQ(child.Wait(2000), c.status) << c.name;
    // Checked after the process has ended, when the program has no further chance to restore the
    // terminal.
    EXPECT_EQ(child.TerminalEchoes(), true) << c.name << ": the terminal shows what is typed again";
    if (c.error != nullptr) {
      EXPECT_NE(ReadWholeFile(folder_.Path() + "stderr").find(c.error), std::string::npos)
          << c.name << ": " << ReadWholeFile(folder_.Path() + "stderr");
    }
  }
}

// The process a shell started last, and whether it runs (not stopped) in the
// foreground of its terminal, from its line in /proc.
int LastChildOf(int shell) {
  // The kernel lists children per thread, and the main thread's id equals the process id, which is
  // why the number appears twice in the path.
  const std::string children = ReadWholeFile("/proc/" + std::to_string(shell) + "/task/" +
                                             std::to_string(shell) + "/children");
  // The list ends with a space, so the search starts from the last digit. For "101 202 " last is 6
  // and first is 3; the text from 4 on is "202 ", and stoi stops at the space and gives 202.
  const size_t last = children.find_last_not_of(' ');
  // No children gives 0, which is no child's process id; the caller checks for more than 0.
  if (last == std::string::npos) return 0;
  const size_t first = children.find_last_of(' ', last);
  // With a single child there is no space before the number, so it is read from the start of the
  // text.
  return std::stoi(children.substr(first == std::string::npos ? 0 : first + 1));
}

bool RunsInTheForeground(int process) {
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(process) + "/stat");
  // The name stands in parentheses and may itself hold spaces or parentheses, so the fields are
  // counted from the last closing one.
  const size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return false;
  // Skips the parenthesis and the space after it, so the first field read is the state.
  std::istringstream fields(stat.substr(nameEnd + 2));
  char state = 0;
  long parent = 0, group = 0, session = 0, terminal = 0, foreground = 0;
  fields >> state >> parent >> group >> session >> terminal >> foreground;
  // A process is in the foreground when its group is the one the terminal names as foreground. In
  // "77 (pcs-send) S 70 77 70 34816 77" both are 77, so the result is true; in state T it would be
  // false. A line cut short fails the stream and counts as not running.
  return fields && state != 'T' && group == foreground;
}

TEST_F(PcsSendTest, StoppedAndContinuedAtThePasswordQuestionTheAnswerStaysHidden) {
  const struct {
    const char* shell;
    std::vector<std::string> arguments;
    // A shell without line editing of its own shows the terminal's settings
    // at its prompt as the stopped job left them.
    bool echoesAtItsPrompt;
  } cases[] = {
      {"/bin/bash", {"--norc", "--noprofile", "-i"}, false},
      {"/bin/sh", {"-i"}, true},
  };
  const std::string secret = "hidden-after-fg";
  for (const auto& c : cases) {
    // The shells are interactive so that they have job control, without which there would be no
    // stop and no fg. The program's standard error stays on the terminal, where its failure can be
    // waited for.
    ChildProcess shell(c.shell, c.arguments, Options("", true));
    ASSERT_TRUE(shell.Started()) << c.shell;
    ASSERT_TRUE(shell.TypeAtTerminal(kProgram + " --proxy 127.0.0.1:1 --proxy-user aladdin -p " +
                                     port_ + " Echo x\n"));
    ASSERT_TRUE(shell.WaitForTerminal("Password for aladdin at proxy 127.0.0.1:1: ", 10000))
        << c.shell << ":\n"
        << shell.TerminalOutput();
    // Taken while the question is open, when pcs-send is the newest child. The id stays the same
    // through stop and continue, so it also serves after fg.
    const int send = LastChildOf(shell.Id());
    ASSERT_GT(send, 0) << c.shell;
    ASSERT_TRUE(shell.TypeAtTerminal("\x1a"));  // the terminal's stop character
    // The shell prints this once it has the terminal back, so fg is not typed into a program that
    // is still stopping.
    ASSERT_TRUE(shell.WaitForTerminal("Stopped", 10000)) << c.shell << ":\n"
                                                         << shell.TerminalOutput();
    if (c.echoesAtItsPrompt) {
      EXPECT_TRUE(testing::WaitUntil([&] { return shell.TerminalEchoes() == true; }))
          << c.shell << ": the shell has its terminal as it was";
    }
    ASSERT_TRUE(shell.TypeAtTerminal("fg\n"));
    // Echo alone would not show that pcs-send is back, since a shell that edits lines itself may
    // have echo off at its prompt. Its place in the foreground is therefore checked first.
    ASSERT_TRUE(testing::WaitUntil([&] { return RunsInTheForeground(send); }, 10000)) << c.shell;
    EXPECT_TRUE(testing::WaitUntil([&] { return shell.TerminalEchoes() == false; }))
        << c.shell << ": continued, what is typed is not shown";
    // Typed once echo is off, so its appearance in the output later would mean the answer was
    // shown. The wait that follows looks for "pcs-send: " with a colon, which the typed command
    // line does not contain.
    ASSERT_TRUE(shell.TypeAtTerminal(secret + "\n"));
    // No proxy listens at port 1: the request fails once the password is in.
    ASSERT_TRUE(shell.WaitForTerminal("pcs-send: ", 10000)) << c.shell << ":\n"
                                                            << shell.TerminalOutput();
    ASSERT_TRUE(shell.TypeAtTerminal("exit\n"));
    // Just the end is checked: exit without a number passes on the status of the last command,
    // here a request that failed.
    EXPECT_TRUE(shell.Wait(10000).has_value()) << c.shell;
    // Gathers late output before the search, so the secret cannot be missed because it arrived
    // after the last wait.
    shell.DrainTerminal(100);
    EXPECT_EQ(shell.TerminalOutput().find(secret), std::string::npos)
        << c.shell << ": the answer was shown:\n"
        << shell.TerminalOutput();
  }
}

// Through squid, which takes only aladdin's credentials.
class PcsSendProxyTest : public PcsSendTest {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp before a server or proxy is started, and gtest then leaves out
    // the test body.
    if (!SquidProxy::Installed()) GTEST_SKIP() << SquidProxy::InstallHint();
    PcsSendTest::SetUp();
    proxy_ = std::make_unique<SquidProxy>(kUser, kPassword);
    ASSERT_TRUE(proxy_->Running()) << proxy_->Error();
    proxyAddress_ = "127.0.0.1:" + std::to_string(proxy_->Port());
  }

  // Puts proxy and port in front, so the options and the service of a case follow them.
  // Credentials are not added, since the tests differ in how they give them.
  std::vector<std::string> Through(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--proxy", proxyAddress_, "--port", port_});
    return arguments;
  }

  // Held by pointer because the proxy may be created just after SetUp has found squid installed.
  std::unique_ptr<SquidProxy> proxy_;
  std::string proxyAddress_;
};

TEST_F(PcsSendProxyTest, CredentialsOnTheCommandLineAreUsedAndHidden) {
  // A trickled reply keeps it running long enough to look at its command line.
  const std::string credentials = std::string(kUser) + ":" + kPassword;
  ChildProcess child(kProgram, Through({"--proxy-user", credentials, "Slow", "10000"}),
                     Options(folder_.Path() + "stderr"));
  ASSERT_TRUE(child.Started());
  // A connection at the server means that squid has accepted the credentials and passed the
  // request on, so the command line has been parsed by then.
  ASSERT_TRUE(testing::WaitUntil([&] { return server_.OpenConnections() == 1; }, 10000));
  // This file shows the argument memory of the running process, so a password overwritten there is
  // gone from it. It has to be read while the child runs; the reply of ten pieces takes about half
  // a second.
  const std::string commandLine = ReadWholeFile("/proc/" + std::to_string(child.Id()) + "/cmdline");
  EXPECT_NE(commandLine.find("aladdin:"), std::string::npos) << "the user stays";
  EXPECT_EQ(commandLine.find(kPassword), std::string::npos) << "the password is blanked";
  std::string reply;
  EXPECT_TRUE(child.ReadAll(&reply, 20000));
  EXPECT_EQ(child.Wait(20000), kSendReply) << ReadWholeFile(folder_.Path() + "stderr");
  EXPECT_TRUE(reply == BlobBytes(10000));
}

TEST_F(PcsSendProxyTest, TheSystemsProxyServesHostsOutsideNoProxy) {
  const std::string proxyUri = "http://" + proxyAddress_;
  // Both names lead to the same server, but no_proxy lists just one of them. The reply therefore
  // looks alike on either route, and squid's log has to tell them apart.
  SystemProxySettings(proxyUri.c_str(), "localhost");
  const std::string credentials = std::string(kUser) + ":" + kPassword;
  const struct {
    const char* server;
    bool throughSquid;
  } cases[] = {
      {"127.0.0.1", true},
      {"localhost", false},
  };
  size_t served = 0;
  for (const auto& c : cases) {
    const SendRun run = Run({"--proxy", "system", "--proxy-user", credentials, "--server", c.server,
                             "--port", port_, "Echo", c.server});
    EXPECT_EQ(run.status, kSendReply) << c.server << ": " << run.error;
    EXPECT_EQ(run.output, c.server);
    // The number of requests squid should have logged so far: 1 after the first case, and still 1
    // after the second, which goes direct.
    served += c.throughSquid ? 1 : 0;
    const std::string log = proxy_->AccessLog(served);
    const std::string uri = std::string("http://") + c.server + ":" + port_ + "/";
    // Compares presence with expectation, so the direct case fails if its address does turn up in
    // the log.
    EXPECT_EQ(log.find(uri) != std::string::npos, c.throughSquid) << c.server << ":\n" << log;
  }
  SystemProxySettings(nullptr, nullptr);
}

TEST_F(PcsSendProxyTest, WithoutATerminalARefusalIsTheEnd) {
  const struct {
    // Options that go between those of Through and the service, since the loop appends Echo hello
    // behind them.
    std::vector<std::string> extra;
    std::string line;
  } cases[] = {
      {{},
       "the proxy at " + proxyAddress_ +
           " asked for credentials and none were given (give them with --proxy-user)"},
      {{"--proxy-user", "aladdin:sesame"},
       "the proxy at " + proxyAddress_ + " refused the credentials given for user \"aladdin\""},
      // No terminal to ask for the password at: the user goes alone.
      {{"--proxy-user", "aladdin"},
       "the proxy at " + proxyAddress_ + " refused the credentials given for user \"aladdin\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.extra;
    arguments.insert(arguments.end(), {"Echo", "hello"});
    const SendRun run = Run(Through(arguments));
    EXPECT_EQ(run.status, kSendFailureBase + 8) << run.error;
    EXPECT_EQ(run.output, "");
    // The whole text is compared, so a question for the user or password on standard error would
    // fail the case.
    EXPECT_EQ(run.error, "pcs-send: " + c.line + "\n");
  }
}

TEST_F(PcsSendProxyTest, ThePasswordComesFromAFileOrStandardInput) {
  const std::string file = folder_.Path() + "password";
  const struct {
    const char* name;
    // The data is given as an argument in these runs, which leaves standard input free for the
    // password.
    const char* fileContents;  // null: the password comes from standard input
    std::string input;
    int status;
    const char* output;
  } cases[] = {
      {"a line", "open sesame\n", "", kSendReply, "hello"},
      {"a line ended by CR LF", "open sesame\r\n", "", kSendReply, "hello"},
      {"no line end, then nothing", "open sesame", "", kSendReply, "hello"},
      {"only the first line counts", "open sesame\nsecond line\n", "", kSendReply, "hello"},
      {"standard input", nullptr, "open sesame\nthe rest is not read\n", kSendReply, "hello"},
      {"a wrong one is refused", "sesame\n", "", kSendFailureBase + 8, ""},
  };
  for (const auto& c : cases) {
    if (c.fileContents != nullptr) {
      // Rewritten for each case that uses it, so no run sees the password of the one before.
      ASSERT_TRUE(testing::WriteWholeFile(file, c.fileContents));
    }
    const SendRun run = Run(Through({"--proxy-user", kUser, "--proxy-password-file",
                                     c.fileContents != nullptr ? file : "-", "Echo", "hello"}),
                            c.input);
    // Squid decides whether the password was read correctly: a line end left on it would make it
    // wrong and give kSendFailureBase + 8 instead of a reply.
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.error;
    EXPECT_EQ(run.output, c.output) << c.name;
  }
  // Typed at a terminal, the password would show.
  ChildProcess child(kProgram,
                     Through({"--proxy-user", kUser, "--proxy-password-file", "-", "Echo", "x"}),
                     Options(folder_.Path() + "stderr", true));
  ASSERT_TRUE(child.Started());
  // The program refuses before reading, so the short wait is enough though nobody types.
  EXPECT_EQ(child.Wait(5000), kSendUsageError);
  EXPECT_NE(ReadWholeFile(folder_.Path() + "stderr").find("standard input is a terminal"),
            std::string::npos)
      << ReadWholeFile(folder_.Path() + "stderr");
}

TEST_F(PcsSendProxyTest, CredentialsAreAskedForAtTheTerminal) {
  const std::string password = std::string(kPassword) + "\n";
  // The question names the user and the proxy, so the person can see where the password goes.
  const std::string asked = "Password for aladdin at proxy " + proxyAddress_ + ": ";
  const struct {
    const char* name;
    // An empty second string means just wait and type nothing. A bare newline accepts the user
    // offered in brackets, but at "Proxy user: ", where none is offered, it counts as no answer.
    std::vector<std::string> extra;
    // What the person waits to see, and then types.
    std::vector<std::pair<std::string, std::string>> conversation;
    // In the case that gives up, the password from the command line is refused first and then a, b
    // and c. That is four refusals, but the message counts the 3 given at the terminal.
    int status;
    const char* output;
    const char* error;  // a part of standard error, or null
  } cases[] = {
      {"both asked, a wrong password first",
       {},
       {{"The proxy at " + proxyAddress_ + " asks for credentials.", ""},
        {"Proxy user: ", "aladdin\n"},
        {asked, "sesame\n"},
        {"refused the credentials for aladdin.", ""},
        {"Proxy user [aladdin]: ", "\n"},
        {asked, password}},
       kSendReply,
       "hello",
       nullptr},
      {"the password left out is asked for at once",
       {"--proxy-user", kUser},
       {{asked, password}},
       kSendReply,
       "hello",
       nullptr},
      {"refused from the command line, then asked",
       {"--proxy-user", "aladdin:sesame"},
       {{"refused the credentials for aladdin.", ""},
        {"Proxy user [aladdin]: ", "\n"},
        {asked, password}},
       kSendReply,
       "hello",
       nullptr},
      {"no answer",
       {},
       {{"Proxy user: ", "\n"}},
       kSendFailureBase + 8,
       "",
       "asked for credentials and none were given at the terminal"},
      {"wrong three times",
       {"--proxy-user", "aladdin:sesame"},
       {{"Proxy user [aladdin]: ", "\n"},
        {asked, "a\n"},
        {"Proxy user [aladdin]: ", "\n"},
        {asked, "b\n"},
        {"Proxy user [aladdin]: ", "\n"},
        {asked, "c\n"}},
       kSendFailureBase + 8,
       "",
       "refused the credentials given at the terminal 3 times; giving up"},
      {"Ctrl-C at the question",
       {},
       {{"Proxy user: ", "\x03"}},
       kSendInterrupted,
       "",
       "cancelled by Ctrl-C"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.extra;
    arguments.insert(arguments.end(), {"Echo", "hello"});
    const std::string errorPath = folder_.Path() + "stderr";
    // Standard error goes to a file while the questions must still appear, so they have to be
    // written to the terminal itself.
    ChildProcess child(kProgram, Through(arguments), Options(errorPath, true));
    ASSERT_TRUE(child.Started()) << c.name;
    for (const auto& [shown, typed] : c.conversation) {
      // Each text must be seen before the answer is typed, so that a password is not sent while
      // the terminal still echoes.
      ASSERT_TRUE(child.WaitForTerminal(shown, 10000))
          << c.name << ": waiting for \"" << shown << "\" in:\n"
          << child.TerminalOutput();
      if (!typed.empty()) {
        ASSERT_TRUE(child.TypeAtTerminal(typed));
      }
    }
    std::string reply;
    EXPECT_TRUE(child.ReadAll(&reply, 20000)) << c.name;
    EXPECT_EQ(child.Wait(20000), c.status) << c.name << ": " << ReadWholeFile(errorPath);
    EXPECT_EQ(reply, c.output) << c.name;
    if (c.error != nullptr) {
      EXPECT_NE(ReadWholeFile(errorPath).find(c.error), std::string::npos)
          << c.name << ": " << ReadWholeFile(errorPath);
    }
    child.DrainTerminal(100);
    const std::string& shown = child.TerminalOutput();
    // The word is in the right password "open sesame" and is also the wrong one typed, so one
    // search covers both.
    EXPECT_EQ(shown.find("sesame"), std::string::npos) << c.name << ": a password shown:\n"
                                                       << shown;
    // Holds for each way out: success, giving up, no answer and Ctrl-C.
    EXPECT_EQ(child.TerminalEchoes(), true) << c.name << ": the terminal is left as it was";
  }
}

}  // namespace
}  // namespace pcs::tools

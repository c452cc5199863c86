// What pcs-send makes of its command line, short of running a request.
#include "tools/send/send_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pcs::tools {
namespace {

TEST(SendCommandLine, SetsEveryOption) {
  // Mixes long, short and --name=value forms in one line, to show that they can be combined. The
  // list starts with the first argument, without the program's name.
  const SendCommand command = ParseSendCommandLine(
      {"--server", "localhost", "-p", "1234", "-o", "out", "--proxy", "127.0.0.1:3128",
       "--proxy-user", "aladdin:open:sesame", "--link=dialup", "Blob", "100"});
  // Fatal, so a rejected line reports its error instead of a row of mismatched options.
  ASSERT_EQ(command.action, SendCommand::Action::kSend) << command.error;
  const SendOptions& options = command.options;
  EXPECT_EQ(options.server, "localhost");
  EXPECT_EQ(options.port, 1234);
  EXPECT_EQ(options.outputPath, "out");
  EXPECT_TRUE(options.behindProxy);
  EXPECT_EQ(options.proxyHost, "127.0.0.1");
  EXPECT_EQ(options.proxyPort, 3128);
  // The split is at the first colon: "aladdin:open:sesame" gives the user "aladdin" and the
  // password "open:sesame".
  EXPECT_EQ(options.proxyUser, "aladdin");
  EXPECT_TRUE(options.proxyPasswordGiven);
  EXPECT_EQ(options.proxyPassword, "open:sesame") << "the password may hold a colon";
  EXPECT_EQ(options.linkMode, PCS_LINK_DIALUP);
  EXPECT_EQ(options.service, "Blob");
  EXPECT_EQ(options.source, SendOptions::Data::kArgument);
  EXPECT_EQ(options.data, "100");
}

TEST(SendCommandLine, WhereTheDataComesFrom) {
  const struct {
    std::vector<std::string> arguments;
    SendOptions::Data source;
    const char* data;
    const char* service;
  } cases[] = {
      {{"Echo", "hi"}, SendOptions::Data::kArgument, "hi", "Echo"},
      {{"Echo", "@data.bin"}, SendOptions::Data::kFile, "data.bin", "Echo"},
      {{"Echo"}, SendOptions::Data::kStandardInput, "", "Echo"},
      {{"--demo"}, SendOptions::Data::kArgument, "hello", "Echo"},
      {{"--demo", "Slow", "9000"}, SendOptions::Data::kArgument, "9000", "Slow"},
  };
  for (const auto& c : cases) {
    const SendCommand command = ParseSendCommandLine(c.arguments);
    ASSERT_EQ(command.action, SendCommand::Action::kSend) << command.error;
    EXPECT_EQ(command.options.source, c.source) << c.arguments.back();
    // The leading @ chooses the source and is taken off: "@data.bin" becomes kFile with
    // "data.bin". Without a second word the source is standard input and the data stays empty.
    EXPECT_EQ(command.options.data, c.data);
    EXPECT_EQ(command.options.service, c.service);
  }
  const SendOptions user = ParseSendCommandLine({"--proxy=h:1", "--proxy-user=u", "E"}).options;
  // User and password have separate flags, so a password left out can be told from an empty one.
  EXPECT_TRUE(user.proxyUserGiven);
  EXPECT_FALSE(user.proxyPasswordGiven) << "to be asked for";
  EXPECT_EQ(ParseSendCommandLine({"E"}).options.port, kDefaultSendPort);

  // The word system stands in place of HOST:PORT. It sets behindProxy as a named proxy does, and
  // systemProxy tells the two apart.
  const SendOptions system = ParseSendCommandLine({"--proxy", "system", "E"}).options;
  EXPECT_TRUE(system.behindProxy);
  EXPECT_TRUE(system.systemProxy);
  EXPECT_FALSE(ParseSendCommandLine({"--proxy=h:1", "E"}).options.systemProxy);
}

}  // namespace
}  // namespace pcs::tools

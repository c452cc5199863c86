#include "pcs/wire/http_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pcs/common/allocation.h"
#include "tests/support/scripted_server.h"

namespace pcs {
namespace {

std::string Text(const ByteString& s) { return std::string(s.Text(), s.Length()); }

std::string Encoded(const std::string& input) {
  return Text(Base64Encode(input.data(), static_cast<uint32_t>(input.size())));
}

// Returns new[] storage with the terminating NUL included, hence the +1. The tests hand it to
// pszHost and do not delete it themselves.
char* HeapText(const std::string& text) {
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

TEST(Base64Encode, StandardAlphabetWithPadding) {
  const struct {
    const char* input;
    const char* encoded;
  } cases[] = {
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"\xFB\xFF\xBF", "+/+/"},  // the two digits above 61
  };
  for (const auto& c : cases) EXPECT_EQ(Encoded(c.input), c.encoded) << c.input;
  EXPECT_EQ(Encoded(""), "");
}

// A lone CR or a lone LF becomes CRLF, while an existing pair stays one line end. So "\n\r" is two
// line ends, and "\r\r\n" is a lone CR followed by a pair, also two.
TEST(Base64Encode, LineEndsAreMadeCanonicalFirst) {
  const struct {
    const char* input;
    const char* canonical;
  } cases[] = {
      {"a\nb", "a\r\nb"},   {"a\rb", "a\r\nb"},     {"a\r\nb", "a\r\nb"},
      {"\n\r", "\r\n\r\n"}, {"\r\r\n", "\r\n\r\n"}, {"\n", "\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encoded(c.input), Encoded(c.canonical)) << c.input;
}

TEST(ComposeRequestLine, AbsoluteUriOfTheServer) {
  CPCSRequest request;
  request.pszHost = HeapText("pcs.example.org");
  request.nPort = 8080;
  EXPECT_EQ(Text(ComposeRequestLine(request)), "POST http://pcs.example.org:8080/ HTTP/1.0\r\n");
  EXPECT_EQ(Text(RequestUri(request)), "http://pcs.example.org:8080/");
}

TEST(ComposeRequestLine, AnIPv6AddressIsWrittenInBrackets) {
  for (const char* host : {"[::1]", "::1"}) {
    CPCSRequest request;
    request.pszHost = HeapText(host);
    request.nPort = 8080;
    EXPECT_EQ(Text(ComposeRequestLine(request)), "POST http://[::1]:8080/ HTTP/1.0\r\n") << host;
  }
}

// The port is left at its default, whose two digits are part of the 27. A host of 228 gives 27 +
// 228 = 255, which still fits; 229 gives 256 and yields an empty line, not a shortened one.
TEST(ComposeRequestLine, ALineThatWouldPass255CharactersIsRefusedWhole) {
  // "POST http://" + host + ":80/ HTTP/1.0\r\n" is 27 characters besides the host.
  const struct {
    size_t hostLength;
    bool composed;
  } cases[] = {{228, true}, {229, false}, {600, false}};
  for (const auto& c : cases) {
    CPCSRequest request;
    request.pszHost = HeapText(std::string(c.hostLength, 'h'));
    const ByteString line = ComposeRequestLine(request);
    if (c.composed) {
      EXPECT_EQ(line.Length(), 255u) << c.hostLength;
    } else {
      EXPECT_EQ(line.Length(), 0u) << c.hostLength;
    }
  }
}

TEST(ComposeRequestLine, AHostThatWouldBreakTheLineIsRefused) {
  for (const char* host : {"a b", "evil\r\nX-Injected: 1", "tab\there"}) {
    CPCSRequest request;
    request.pszHost = HeapText(host);
    EXPECT_EQ(ComposeRequestLine(request).Length(), 0u) << host;
  }
  CPCSRequest noHost;
  EXPECT_EQ(ComposeRequestLine(noHost).Length(), 0u);
}

TEST(ComposeHeaders, ProxyAuthorizationOnlyBehindAProxyWithCredentials) {
  const std::string fixed =
      "User-Agent: PCS/1.00\r\n"
      "Content-Type: application/tagged-data\r\n"
      "Content-Length: 82\r\n";
  const struct {
    const char* user;
    const char* password;
    int32_t behindProxy;
    const char* authorization;  // null: no such line
  } cases[] = {
      {"", "", 0, nullptr},
      {"Aladdin", "open sesame", 0, nullptr},  // not behind a proxy
      {"", "", 1, nullptr},                    // nothing to send
      {"Aladdin", "open sesame", 1, "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"Aladdin", "", 1, "QWxhZGRpbjo="},  // "Aladdin:"
      {"", "pw", 1, "OnB3"},               // ":pw"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password + "/" + std::to_string(c.behindProxy));
    const std::string headers =
        Text(ComposeHeaders(ByteString(c.user), ByteString(c.password), c.behindProxy, 82));
    std::string expected = fixed;
    if (c.authorization != nullptr) {
      expected += std::string("Proxy-Authorization: Basic ") + c.authorization + "\r\n";
    }
    // Comparing the whole text also pins the header order and proves that no authorization line
    // appears in the null cases.
    EXPECT_EQ(headers, expected);
  }
}

TEST(ComposeHeaders, LongCredentialsGiveOneUnbrokenToken) {
  // 56 and 57 bytes both encode to 76 digits, the MIME line length, and 764 and 765 both to 1020,
  // so a break inserted at such a width would show up.
  for (size_t length : {56u, 57u, 764u, 765u, 5000u}) {
    SCOPED_TRACE(length);
    const std::string user(length - 1, 'u');  // with the colon: `length` bytes
    const std::string headers = Text(ComposeHeaders(ByteString(user.c_str()), ByteString(), 1, 0));
    const size_t start = headers.find("Proxy-Authorization: Basic ");
    ASSERT_NE(start, std::string::npos);
    // The prefix is 27 characters long. The rest runs to the end of the headers, so this line has
    // to be the last one, and the token still carries its CRLF.
    const std::string token = headers.substr(start + 27);
    // Each started group of three bytes gives four digits, plus 2 for the CRLF: 56 bytes make 19
    // groups, 76 digits and a size of 78.
    EXPECT_EQ(token.size(), (length + 2) / 3 * 4 + 2);
    EXPECT_EQ(token.find_first_of("\r\n"), token.size() - 2);
    EXPECT_EQ(token.substr(0, token.size() - 2), Encoded(user + ":"));
  }
}

TEST(ComposeHeaders, ContentLengthIsSignedDecimal) {
  EXPECT_NE(
      Text(ComposeHeaders(ByteString(), ByteString(), 0, 0)).find("\r\nContent-Length: 0\r\n"),
      std::string::npos);
  EXPECT_NE(Text(ComposeHeaders(ByteString(), ByteString(), 0, 2147483647))
                .find("\r\nContent-Length: 2147483647\r\n"),
            std::string::npos);
}

TEST(SendRequest, AllFourPiecesOrNothingWhenTheBodyCannotBeAssembled) {
  const ByteString requestLine("POST http://127.0.0.1:80/ HTTP/1.0\r\n");
  const ByteString headers("Content-Length: 28\r\n");
  const ByteString emptyLine("\r\n");
  for (bool assemblyFails : {false, true}) {
    SCOPED_TRACE(assemblyFails ? "the assembly fails" : "the assembly works");
    testing::ScriptedServer server({.reply = ""});
    ASSERT_NE(server.Port(), 0);
    SocketConnection connection;
    ASSERT_EQ(ConnectWithTimeout(connection, "127.0.0.1", server.Port(), 5000, 50, nullptr), 1);
    TaggedData body;
    ASSERT_EQ(body.Add("PCS_ServiceData", "hello", 5), 1);
    if (assemblyFails) FailAllocationAfter(0);
    const int sent = SendRequest(connection, requestLine, headers, emptyLine, body);
    FailAllocationAfter(-1);
    connection.Close();
    ASSERT_TRUE(server.WaitForSessions(1));
    if (assemblyFails) {
      EXPECT_EQ(sent, 0);
      EXPECT_EQ(server.Requests().at(0), "") << "a part of the request went out";
    } else {
      EXPECT_EQ(sent, 1);
      EXPECT_EQ(server.Requests().at(0),
                "POST http://127.0.0.1:80/ HTTP/1.0\r\nContent-Length: 28\r\n\r\n" +
                    std::string("\x0F\0\0\0PCS_ServiceData\x05\0\0\0hello", 28));
    }
  }
}

}  // namespace
}  // namespace pcs

#include "pcs/client/system_proxy_choice.h"

#include <gtest/gtest.h>

#include <string>

// Reading the system's answer to which proxy serves a URL, in the forms that
// libproxy and the Windows settings give.
namespace pcs {
namespace {

TEST(SystemProxyChoice, Forms) {
  const struct {
    const char* answer;
    int read;
    bool direct;
    const char* host;
    uint32_t port;
  } cases[] = {
      {"direct://", 1, true, "", 0},
      {"http://127.0.0.1:3128", 1, false, "127.0.0.1", 3128},
      {"HTTP://proxy.example:8080/", 1, false, "proxy.example", 8080},
      {"http://user:secret@proxy.example:3128", 1, false, "proxy.example", 3128},
      {"http://proxy.example", 1, false, "proxy.example", 80},
      {"http://[::1]:3128", 1, false, "[::1]", 3128},
      {"proxy.example:3128", 1, false, "proxy.example", 3128},
      {"http=a.example:1;https=b.example:2", 1, false, "a.example", 1},
      {"https=b.example:2;http=a.example:1", 1, false, "a.example", 1},
      {"first.example:1 second.example:2", 1, false, "first.example", 1},
      {"", 0, true, "", 0},
      {"https=b.example:2", 0, true, "", 0},
      {"socks://127.0.0.1:1080", 0, true, "", 0},
      {"http://127.0.0.1:99999", 0, true, "", 0},
      {"http://127.0.0.1:0", 0, true, "", 0},
      {"http://127.0.0.1:31x", 0, true, "", 0},
      {"http://:3128", 0, true, "", 0},
      {"http://[::1", 0, true, "", 0},
      {"http://[::1]x", 0, true, "", 0},
  };
  for (const auto& c : cases) {
    SystemProxyChoice choice;
    const char* cause = nullptr;
    EXPECT_EQ(ReadSystemProxy(c.answer, &choice, &cause), c.read) << c.answer;
    EXPECT_EQ(choice.direct, c.direct) << c.answer;
    EXPECT_EQ(std::string(choice.host.Text() != nullptr ? choice.host.Text() : ""), c.host)
        << c.answer;
    EXPECT_EQ(choice.port, c.port) << c.answer;
    if (c.read == 0) {
      EXPECT_NE(cause, nullptr) << c.answer;
    }
  }
}

}  // namespace
}  // namespace pcs

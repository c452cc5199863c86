#include "pcs/platform/terminal.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "pcs/platform/standard_stream.h"
#include "tests/support/wait_until.h"

// The terminal on Windows is the program's console. These tests run with a
// console of their own whose input comes from a terminal (see
// tools/wine_run.sh --terminal) and whose standard output goes to a file; they
// type into the console's input as the person at it would.
namespace pcs::platform {
namespace {

using namespace std::chrono_literals;

// Puts the text into the console's input as typed keys: a press and a release
// per character, '\r' being the Enter key.
void Type(const std::string& text) {
  HANDLE input =
      CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(input, INVALID_HANDLE_VALUE);
  std::vector<INPUT_RECORD> keys;
  for (char c : text) {
    for (BOOL down : {TRUE, FALSE}) {
      INPUT_RECORD key{};
      key.EventType = KEY_EVENT;
      key.Event.KeyEvent.bKeyDown = down;
      key.Event.KeyEvent.wRepeatCount = 1;
      key.Event.KeyEvent.wVirtualKeyCode = c == '\r' ? VK_RETURN : 0;
      key.Event.KeyEvent.uChar.AsciiChar = c;
      keys.push_back(key);
    }
  }
  DWORD written = 0;
  EXPECT_TRUE(WriteConsoleInputA(input, keys.data(), static_cast<DWORD>(keys.size()), &written));
  EXPECT_EQ(written, keys.size());
  CloseHandle(input);
}

// Whether the console shows what is typed.
bool EchoOn() {
  HANDLE input =
      CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  GetConsoleMode(input, &mode);
  CloseHandle(input);
  return (mode & ENABLE_ECHO_INPUT) != 0;
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    terminal_ = TerminalOpen();
    ASSERT_NE(terminal_, nullptr) << "no console";
    HANDLE input =
        CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    FlushConsoleInputBuffer(input);
    CloseHandle(input);
  }
  void TearDown() override { EXPECT_EQ(TerminalClose(terminal_), 1); }

  // Asks with room for size - 1 bytes: the result, and the answer in `answer`.
  int32_t Ask(int echo, std::string* answer, uint32_t size = 64) {
    std::vector<char> room(size, 'z');
    const int32_t length = TerminalAsk(terminal_, "question: ", room.data(), size, echo);
    answer->assign(room.data());
    return length;
  }

  TerminalHandle terminal_ = nullptr;
};

TEST_F(TerminalTest, LinesTypedAheadAreAnsweredInTurn) {
  EXPECT_EQ(TerminalWrite(terminal_, "two questions follow\n"), 1);
  Type("alpha\rbeta\r");
  std::string answer;
  EXPECT_EQ(Ask(1, &answer), 5);
  EXPECT_EQ(answer, "alpha");
  EXPECT_EQ(Ask(1, &answer), 4);
  EXPECT_EQ(answer, "beta");
}

// A secret is read unshown, and only what is typed after the question: what
// was typed before it is dropped. The echo comes back however the read ends.
TEST_F(TerminalTest, ASecretIsReadWithoutEchoAndOnlyAfterTheQuestion) {
  ASSERT_TRUE(EchoOn());
  Type("typed before\r");
  auto asked = std::async(std::launch::async, [this] {
    std::string answer;
    const int32_t length = Ask(0, &answer);
    return std::make_pair(length, answer);
  });
  ASSERT_TRUE(testing::WaitUntil([] { return !EchoOn(); })) << "echo never went off";
  Type("secret\r");
  ASSERT_EQ(asked.wait_for(5s), std::future_status::ready);
  const auto [length, answer] = asked.get();
  EXPECT_EQ(length, 6);
  EXPECT_EQ(answer, "secret");
  EXPECT_TRUE(EchoOn());
}

TEST_F(TerminalTest, ALineTooLongIsReadAndDropped) {
  Type(std::string(40, 'x') + "\rok\r");
  std::string answer;
  EXPECT_EQ(Ask(1, &answer, 16), -2);
  EXPECT_EQ(answer, "");
  EXPECT_EQ(Ask(1, &answer, 16), 2);
  EXPECT_EQ(answer, "ok");
}

TEST_F(TerminalTest, EndOfInputAtTheStartOfALineIsNoAnswer) {
  Type("\x1a\r");
  std::string answer;
  EXPECT_EQ(Ask(1, &answer), -1);
  EXPECT_EQ(answer, "");
}

// A cancel ends the question under way, whatever has been typed of its line,
// and every later question at once.
TEST_F(TerminalTest, ACancelEndsTheQuestionUnderWayAndEveryLaterOne) {
  for (int echo : {1, 0}) {
    SCOPED_TRACE(echo != 0 ? "shown" : "secret");
    TerminalHandle terminal = TerminalOpen();
    ASSERT_NE(terminal, nullptr);
    auto asked = std::async(std::launch::async, [terminal, echo] {
      char room[64] = "unchanged";
      const int32_t length = TerminalAsk(terminal, "question: ", room, sizeof room, echo);
      return std::make_pair(length, std::string(room));
    });
    ASSERT_EQ(asked.wait_for(200ms), std::future_status::timeout) << "did not wait for a line";
    Type("half a li");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(TerminalCancelRead(terminal), 1);
    ASSERT_EQ(asked.wait_for(5s), std::future_status::ready) << "the cancel did not end it";
    const auto [length, answer] = asked.get();
    EXPECT_EQ(length, -1);
    EXPECT_EQ(answer, "");
    EXPECT_TRUE(EchoOn());

    Type("later\r");
    char room[64] = "unchanged";
    EXPECT_EQ(TerminalAsk(terminal, "again: ", room, sizeof room, echo), -1);
    EXPECT_STREQ(room, "");
    EXPECT_EQ(TerminalClose(terminal), 1);
  }
  EXPECT_EQ(TerminalCancelRead(nullptr), 0);
}

TEST(StandardStream, TheConsoleIsATerminalAndAFileIsNot) {
  EXPECT_EQ(StreamIsTerminal(kStandardInput), 1);   // the console
  EXPECT_EQ(StreamIsTerminal(kStandardOutput), 0);  // a file
  EXPECT_EQ(StreamIsTerminal(7), 0);
  EXPECT_EQ(SetStreamBinary(kStandardInput), 1);
  EXPECT_EQ(SetStreamBinary(7), 0);
}

}  // namespace
}  // namespace pcs::platform

#include <windows.h>

#include <atomic>
#include <new>
#include <optional>

#include "pcs/platform/backend.h"

namespace pcs::platform {

// The program's console: its input buffer and its screen, opened by name so
// that they are the console's whatever standard input and output are.
struct TerminalObject {
  HANDLE input = INVALID_HANDLE_VALUE;
  HANDLE output = INVALID_HANDLE_VALUE;
  std::atomic<int> cancelled{0};
  // Set while TerminalAsk may be in a read of the console, which only a line
  // end ends: a cancel then puts one into the input for it.
  std::atomic<int> reading{0};
};

namespace {

// The console's input mode with echo off for as long as the object lives (echo
// needs line input, which the question wants anyway). What was typed before
// is dropped: it was not typed as an answer to this.
class EchoOff {
 public:
  explicit EchoOff(HANDLE input) : input_(input) {
    if (!GetConsoleMode(input_, &saved_)) return;
    const DWORD quiet = (saved_ | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT);
    FlushConsoleInputBuffer(input_);
    active_ = SetConsoleMode(input_, quiet) != 0;
  }
  // What was typed after the line ends is kept for the next question.
  ~EchoOff() {
    if (active_) SetConsoleMode(input_, saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  bool Active() const { return active_; }

 private:
  HANDLE input_;
  DWORD saved_ = 0;
  bool active_ = false;
};

// Marks a read of the console as under way for as long as the object lives.
class Reading {
 public:
  explicit Reading(TerminalObject* terminal) : terminal_(terminal) { terminal_->reading.store(1); }
  ~Reading() { terminal_->reading.store(0); }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

 private:
  TerminalObject* terminal_;
};

HANDLE OpenConsole(const char* name) {
  // No security record: the handle is not inherited by a child process.
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

void CloseIfOpen(HANDLE handle) {
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

// The key presses of the Enter key, as the console's input takes them.
bool PressEnter(HANDLE input) {
  INPUT_RECORD keys[2] = {};
  for (int i = 0; i < 2; ++i) {
    keys[i].EventType = KEY_EVENT;
    keys[i].Event.KeyEvent.bKeyDown = i == 0 ? TRUE : FALSE;
    keys[i].Event.KeyEvent.wRepeatCount = 1;
    keys[i].Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
    keys[i].Event.KeyEvent.uChar.AsciiChar = '\r';
  }
  DWORD written = 0;
  return WriteConsoleInputA(input, keys, 2, &written) != 0 && written == 2;
}

// Bytes read from the console, blanked when they go: they may be a password.
struct WipedArea {
  WipedArea() = default;
  ~WipedArea() { SecureZeroMemory(bytes, sizeof bytes); }
  WipedArea(const WipedArea&) = delete;
  WipedArea& operator=(const WipedArea&) = delete;

  char bytes[256] = {};
};

// The byte that, at the start of a line, ends the input (Ctrl-Z).
constexpr char kEndOfInput = 0x1A;

}  // namespace

namespace backend {

TerminalHandle TerminalMake() {
  auto* terminal = new (std::nothrow) TerminalObject;
  if (terminal == nullptr) return nullptr;
  terminal->input = OpenConsole("CONIN$");
  terminal->output = OpenConsole("CONOUT$");
  DWORD mode = 0;
  if (terminal->input == INVALID_HANDLE_VALUE || terminal->output == INVALID_HANDLE_VALUE ||
      !GetConsoleMode(terminal->input, &mode)) {
    TerminalFree(terminal);
    return nullptr;
  }
  return terminal;
}

int TerminalWriteAll(TerminalHandle terminal, const char* text, size_t length) {
  size_t left = length;
  while (left > 0) {
    // Consoles take a bounded amount per call.
    const DWORD piece = left > 16384 ? 16384 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteConsoleA(terminal->output, text, piece, &written, nullptr) || written == 0) return 0;
    text += written;
    left -= written;
  }
  return 1;
}

int32_t TerminalReadLine(TerminalHandle terminal, const char* question, int echo, TypedLine* line) {
  std::optional<EchoOff> quiet;
  if (echo == 0) {
    // A console that cannot hide what is typed is not asked for a secret.
    quiet.emplace(terminal->input);
    if (!quiet->Active()) return -1;
  }
  if (question != nullptr && TerminalWrite(terminal, question) == 0) return -1;

  // The console hands over whole lines, edited by the person at it, each with
  // CR LF at its end; nothing past the line end is taken from it.
  Reading reading(terminal);
  WipedArea piece;
  bool atLineStart = true;
  for (;;) {
    if (terminal->cancelled.load() != 0) break;
    DWORD count = 0;
    if (!ReadConsoleA(terminal->input, piece.bytes, sizeof piece.bytes, &count, nullptr) ||
        count == 0) {
      break;
    }
    if (terminal->cancelled.load() != 0) break;
    if (atLineStart && piece.bytes[0] == kEndOfInput) break;
    atLineStart = false;
    for (DWORD i = 0; i < count; ++i) {
      const char byte = piece.bytes[i];
      if (byte == '\r') continue;
      if (!line->Take(byte)) continue;
      // With echo off the line end is still shown, so that the next output
      // starts on a line of its own.
      if (quiet.has_value()) TerminalWrite(terminal, "\r\n");
      return line->Ended();
    }
  }
  return line->Unanswered();
}

void TerminalCancel(TerminalHandle terminal) {
  terminal->cancelled.store(1);
  // A read of the console under way ends only at a line end; the question
  // then ends unanswered, whatever the line holds.
  if (terminal->reading.load() != 0) PressEnter(terminal->input);
}

void TerminalFree(TerminalHandle terminal) {
  CloseIfOpen(terminal->input);
  CloseIfOpen(terminal->output);
  delete terminal;
}

}  // namespace backend
}  // namespace pcs::platform

/*
 * Asks for credentials at the terminal and keeps the typed text from staying in memory. The
 * constructor opens the terminal, Ask reads into a local buffer and copies out a complete answer,
 * and the destructor closes the terminal.
 */
#include "tools/send/credential_prompt.h"

#include <cstdint>

namespace pcs::tools {

void WipeText(std::string* text) {
  // Through a volatile pointer, so that the writes to a text about to go are
  // not left out.
  volatile char* bytes = text->data();
  for (size_t i = 0; i < text->size(); ++i) bytes[i] = '\0';
  text->clear();
}

CredentialPrompt::CredentialPrompt(bool wanted)
    : terminal_(wanted ? platform::TerminalOpen() : nullptr) {}

CredentialPrompt::~CredentialPrompt() { platform::TerminalClose(terminal_); }

void CredentialPrompt::Tell(const std::string& line) {
  platform::TerminalWrite(terminal_, (line + "\n").c_str());
}

bool CredentialPrompt::Ask(const std::string& question, bool echo, std::string* answer) {
  // Emptied first, so that every return of false leaves no earlier answer behind.
  WipeText(answer);
  if (terminal_ == nullptr) return false;
  char room[kMostAnswerBytes + 1] = {};
  const int32_t length =
      platform::TerminalAsk(terminal_, question.c_str(), room, sizeof room, echo ? 1 : 0);
  if (length == -2) Tell("(too long: at most " + std::to_string(kMostAnswerBytes) + " characters)");
  const bool answered = length >= 0;
  if (answered) answer->assign(room, static_cast<size_t>(length));
  // Wiped after a failed read too, since part of a password may already be in the buffer.
  volatile char* bytes = room;
  for (size_t i = 0; i < sizeof room; ++i) bytes[i] = '\0';
  return answered;
}

void CredentialPrompt::Cancel() { platform::TerminalCancelRead(terminal_); }

}  // namespace pcs::tools

// tools/send/credential_prompt.h
//
// Questions for the proxy's credentials, put to the person at the program's
// terminal (not to standard input, which may carry the data). A password is
// read without being shown. Any thread may cancel a question under way, after
// which every question goes unanswered.
#pragma once

#include <string>

#include "pcs/platform/terminal.h"

namespace pcs::tools {

class CredentialPrompt {
 public:
  // Opens the terminal when the program has one and questions are wanted.
  explicit CredentialPrompt(bool wanted);
  ~CredentialPrompt();
  CredentialPrompt(const CredentialPrompt&) = delete;
  CredentialPrompt& operator=(const CredentialPrompt&) = delete;

  // Whether there is a terminal to ask at.
  bool Available() const { return terminal_ != nullptr; }

  // Shows a line of text, adding its line end.
  void Tell(const std::string& line);

  // Puts the question and reads the answer, shown as it is typed only when
  // echo is true. False when there is no terminal, the input ended, the answer
  // was too long or the question was cancelled; the answer is empty then.
  bool Ask(const std::string& question, bool echo, std::string* answer);

  // Ends a question under way unanswered, and every later one at once.
  void Cancel();

  // The most characters an answer may have: a credential's room in the
  // library's record.
  static constexpr size_t kMostAnswerBytes = 255;

 private:
  platform::TerminalHandle terminal_;
};

// Overwrites the text's bytes before it is emptied, so that a password does
// not stay behind in freed memory.
void WipeText(std::string* text);

}  // namespace pcs::tools

// tools/send/failure_report.h
//
// What pcs-send tells its user when a request does not end with a reply: its
// exit status, one for each of the library's failure codes, and the one line
// on standard error that says what happened in the user's terms.
#pragma once

#include <cstdint>
#include <string>

namespace pcs::tools {

// pcs-send's exit statuses.
inline constexpr int kSendReply = 0;         // the reply came and was written out
inline constexpr int kSendLocalFailure = 1;  // the data could not be read or the reply written
inline constexpr int kSendUsageError = 2;    // the command line was wrong
// The library or the demo's server did not start, or the library did not take
// the request.
inline constexpr int kSendNotStarted = 3;
// A failure code -n of the library gives the status kSendFailureBase + n.
inline constexpr int kSendFailureBase = 10;
inline constexpr int kSendInterrupted = 130;  // cancelled by Ctrl-C
inline constexpr int kSendTerminated = 143;   // cancelled by a request to terminate

// The exit status for a failure code of the library; kSendFailureBase + 7 (as
// for PCS_ERR_FAILED) for a code outside -1 to -8.
int SendStatusForFailure(int32_t code);

// How the proxy's question for credentials went, for the line about a refusal.
enum class CredentialStory {
  kNotAsked,       // the proxy never asked
  kNoneGiven,      // it asked; there were none and no terminal to ask at
  kRefused,        // it refused those given, and there was no terminal to ask at
  kDeclined,       // asked at the terminal, the user gave none
  kRefusedAtLast,  // the user's answers were refused as often as pcs-send asks
};

// What a failed request was about, for the words of its line.
struct FailureContext {
  std::string target;    // "the server at 127.0.0.1:8080" or "the proxy at 127.0.0.1:3128"
  std::string server;    // "127.0.0.1:8080"
  std::string service;   // as given
  std::string linkName;  // lan, none, dialup or auto
  bool behindProxy = false;
  bool systemProxy = false;  // the system's settings chose the proxy, or none
  std::string proxyUser;     // the user last offered to the proxy, or empty
  CredentialStory credentials = CredentialStory::kNotAsked;
  int questions = 0;  // how often the user was asked at the terminal
};

// One line, without "pcs-send: " and without a line end, for a request that
// ended with that failure code and was not cancelled by pcs-send.
std::string DescribeFailure(int32_t code, const FailureContext& context);

}  // namespace pcs::tools

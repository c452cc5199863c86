// tools/send/sender.h
//
// One request of pcs-send, as a host of the library makes it: Run starts the
// library with the sender's own callback, hands it the request and waits for
// the request's final record, while a Ctrl-C or a request to terminate
// cancels the request in flight (the run then ends once the final record has
// come). The callback writes the reply body out, draws the progress bar, and
// answers the proxy's question for credentials by asking at the terminal.
//
// The stop signals must have been blocked (platform::BlockStopSignals) before
// any thread was started, the library's included.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pcs/pcs_client.h"
#include "tools/send/credential_prompt.h"
#include "tools/send/failure_report.h"
#include "tools/send/progress_bar.h"
#include "tools/send/send_command_line.h"

namespace pcs::tools {

class Sender {
 public:
  // How often pcs-send asks at the terminal for one request, at most.
  static constexpr int kMostQuestions = 3;

  Sender(SendOptions options, std::vector<uint8_t> body);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Sends the request and writes its reply out. The exit status; every
  // status but kSendReply comes with one line on standard error.
  int Run();

 private:
  static void Callback(PCS_CALLBACKSTRUCT* record);
  void OnLink(int32_t state);
  void OnCredentials(PCS_PROXYAUTHFIELDS* question);
  void OnReply(const PCS_REPLYFIELDS& reply);
  void Finish();

  // Asks for the password of the user given without one, before the request.
  // 0 when answered; else the exit status.
  int AskPasswordFirst(std::string* password);
  // Waits for the library's report that the link is up, for a moment, in the
  // modes where it comes after the start.
  void WaitForLink();
  int Outcome();
  // Writes the reply body out; false after a line on standard error.
  bool WriteReply(const uint8_t* data, uint32_t length);

  const SendOptions options_;
  const std::vector<uint8_t> body_;
  FailureContext context_;
  CredentialPrompt prompt_;
  ProgressBar progress_;

  // Read by the main thread while the worker writes them.
  std::atomic<int> finished_{0};
  std::atomic<int32_t> failureCode_{0};
  std::atomic<int> replyWritten_{0};
  std::atomic<int> stopSignal_{0};
  std::atomic<int> questions_{0};
  std::atomic<CredentialStory> credentials_{CredentialStory::kNotAsked};
  std::atomic<int32_t> linkUp_{-1};
  std::mutex linkLock_;
  std::condition_variable linkChanged_;
  // Only the worker's callbacks touch these.
  std::string offeredUser_;
};

// Runs work until it says it is done, taking the stop signals meanwhile: at
// the first one, cancel runs with it. The stop that came (platform::kStopInterrupt or
// kStopTerminate), or 0 when none did.
int RunUntilStopped(const std::function<bool()>& done, const std::function<void(int)>& cancel);

}  // namespace pcs::tools

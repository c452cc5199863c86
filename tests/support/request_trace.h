// tests/support/request_trace.h
//
// What the library told a request's callback: every record in order, with a
// copy of the reply body, so that a test can wait for the final record and
// check the whole sequence. A trace is the pUserData of its request (or of the
// settings, for the default callback); Callback is the matching callback.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pcs/pcs_client.h"

namespace pcs::testing {

class RequestTrace {
 public:
  // The callback for requests and settings whose pUserData is a RequestTrace.
  static void Callback(PCS_CALLBACKSTRUCT* record);

  // Answers a proxy's question (reason 4) in place; by default the record is
  // left as it came (no retry).
  std::function<void(PCS_PROXYAUTHFIELDS*)> onCredentials;
  // Runs inside every progress record, on the worker.
  std::function<void(const PCS_PROGRESSFIELDS&)> onProgress;
  // Runs inside the final record, before it is noted.
  std::function<void()> onFinal;

  // Waits for the final record (reason 0 or 2); false when none came in time.
  bool WaitFinal(int timeoutMs = 10000) const;
  // Waits until at least `count` records of `reason` have come.
  bool WaitFor(int32_t reason, size_t count = 1, int timeoutMs = 10000) const;

  std::vector<PCS_CALLBACKSTRUCT> Records() const;
  std::vector<int32_t> Reasons() const;
  size_t Count(int32_t reason) const;
  // The code of the failure record; 1 when there is none.
  int32_t FailureCode() const;
  // The body of the reply record, copied while it ran.
  std::string ReplyBody() const;
  // The number of final records that came: a request must get exactly one.
  int Finals() const;
  // The worker thread each record came on.
  std::vector<uint32_t> Threads() const;

 private:
  void Note(PCS_CALLBACKSTRUCT* record);

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<PCS_CALLBACKSTRUCT> records_;
  std::vector<uint32_t> threads_;
  std::string replyBody_;
  int finals_ = 0;
};

// Start-up settings with the link mode, whose default callback reports to
// `trace` (none when it is null); no proxy.
PCS_INITSTRUCT SettingsReportingTo(RequestTrace* trace, int32_t linkMode = PCS_LINK_LAN);

// A request the library may take, with heap copies of the texts and the data,
// reporting to `trace` (no callback when trace is null), with a connect limit
// of its own when connectMs is not 0.
std::unique_ptr<CPCSRequest> NewRequest(const std::string& host, uint32_t port,
                                        const std::string& service, const std::string& data,
                                        RequestTrace* trace, uint32_t connectMs = 0);

}  // namespace pcs::testing

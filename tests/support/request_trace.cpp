#include "tests/support/request_trace.h"

#include <chrono>
#include <cstring>

#include "pcs/client/limited_request.h"
#include "pcs/threads/thread_lib.h"

namespace pcs::testing {
namespace {

// Copies the terminator as well, and keeps any null bytes inside the text. The result comes from
// new[] and belongs to whoever receives it.
char* HeapBytes(const std::string& bytes) {
  char* copy = new char[bytes.size() + 1];
  std::memcpy(copy, bytes.c_str(), bytes.size() + 1);
  return copy;
}

bool IsFinal(int32_t reason) { return reason == PCS_REASON_FAILURE || reason == PCS_REASON_REPLY; }

}  // namespace

void RequestTrace::Callback(PCS_CALLBACKSTRUCT* record) {
  auto* trace = static_cast<RequestTrace*>(record->pUserData);
  if (trace != nullptr) trace->Note(record);
}

void RequestTrace::Note(PCS_CALLBACKSTRUCT* record) {
  if (record->nReason == PCS_REASON_PROXYAUTH && onCredentials) onCredentials(&record->proxyAuth);
  if (record->nReason == PCS_REASON_PROGRESS && onProgress) onProgress(record->progress);
  if (IsFinal(record->nReason) && onFinal) onFinal();
  // Noted and announced under the lock: a test that sees the final record
  // may destroy the trace at once, and the worker touches nothing after.
  std::lock_guard<std::mutex> hold(lock_);
  records_.push_back(*record);
  threads_.push_back(ThreadLib::CurrentId());
  if (record->nReason == PCS_REASON_REPLY && record->reply.pData != nullptr) {
    replyBody_.assign(reinterpret_cast<const char*>(record->reply.pData), record->reply.nDataLen);
  }
  if (IsFinal(record->nReason)) ++finals_;
  changed_.notify_all();
}

bool RequestTrace::WaitFinal(int timeoutMs) const {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [this] { return finals_ > 0; });
}

bool RequestTrace::WaitFor(int32_t reason, size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> hold(lock_);
  // Counts again from the start at each wake-up, so records that came before the call count too,
  // and a count of 0 is met at once.
  return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
    size_t n = 0;
    for (const auto& r : records_) n += r.nReason == reason;
    return n >= count;
  });
}

std::vector<PCS_CALLBACKSTRUCT> RequestTrace::Records() const {
  std::lock_guard<std::mutex> hold(lock_);
  return records_;
}

std::vector<int32_t> RequestTrace::Reasons() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<int32_t> reasons;
  for (const auto& r : records_) reasons.push_back(r.nReason);
  return reasons;
}

size_t RequestTrace::Count(int32_t reason) const {
  std::lock_guard<std::mutex> hold(lock_);
  size_t n = 0;
  for (const auto& r : records_) n += r.nReason == reason;
  return n;
}

int32_t RequestTrace::FailureCode() const {
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& r : records_) {
    if (r.nReason == PCS_REASON_FAILURE) return r.failure.nResult;
  }
  return 1;
}

std::string RequestTrace::ReplyBody() const {
  std::lock_guard<std::mutex> hold(lock_);
  return replyBody_;
}

int RequestTrace::Finals() const {
  std::lock_guard<std::mutex> hold(lock_);
  return finals_;
}

std::vector<uint32_t> RequestTrace::Threads() const {
  std::lock_guard<std::mutex> hold(lock_);
  return threads_;
}

PCS_INITSTRUCT SettingsReportingTo(RequestTrace* trace, int32_t linkMode) {
  // Value initialisation zeroes every field that is not set below.
  PCS_INITSTRUCT settings{};
  settings.nLinkMode = linkMode;
  settings.pfnCallback = trace != nullptr ? &RequestTrace::Callback : nullptr;
  settings.pUserData = trace;
  settings.nProxyPort = 80;
  return settings;
}

std::unique_ptr<CPCSRequest> NewRequest(const std::string& host, uint32_t port,
                                        const std::string& service, const std::string& data,
                                        RequestTrace* trace, uint32_t connectMs) {
  std::unique_ptr<CPCSRequest> request = connectMs != 0
                                             ? std::make_unique<LimitedRequest>(connectMs, 0)
                                             : std::make_unique<CPCSRequest>();
  request->pszHost = HeapBytes(host);
  request->nPort = port;
  request->pszServiceName = HeapBytes(service);
  request->pData = reinterpret_cast<uint8_t*>(HeapBytes(data));
  request->nDataLen = static_cast<uint32_t>(data.size());
  request->pfnCallback = trace != nullptr ? &RequestTrace::Callback : nullptr;
  request->pUserData = trace;
  return request;
}

}  // namespace pcs::testing

#include "pcs/platform/system_proxy.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "pcs/common/allocation.h"
#include "pcs/platform/backend.h"
#include "pcs/platform/semaphore.h"
#include "pcs/platform/thread.h"

namespace pcs::platform {

int SystemProxyFor(const char* url, char* answer, char* cause) {
  if (answer == nullptr || cause == nullptr) return 0;
  answer[0] = '\0';
  cause[0] = '\0';
  if (url == nullptr) {
    std::snprintf(cause, kSystemProxyTextArea, "no URL to ask about");
    return 0;
  }
  if (backend::SystemProxyAnswer(url, answer, cause)) return 1;
  answer[0] = '\0';
  if (cause[0] == '\0') std::snprintf(cause, kSystemProxyTextArea, "the system gave no answer");
  return 0;
}

// Shared by the caller and the lookup's thread; the last of the two to let go
// frees it. The thread writes the texts before it publishes `outcome`, and
// never touches the caller's areas, so an answer that comes after the caller
// gave up goes nowhere.
struct SystemProxyLookupObject {
  std::atomic<int32_t> references{2};
  std::atomic<int> outcome{0};  // 0 under way, 1 answered, -1 failed
  SemaphoreHandle finished = nullptr;
  char* url = nullptr;
  char answer[kSystemProxyTextArea] = {};
  char cause[kSystemProxyTextArea] = {};
};

namespace {

void Free(SystemProxyLookupObject* lookup) {
  if (lookup->finished != nullptr) SemaphoreClose(lookup->finished);
  delete[] lookup->url;
  delete lookup;
}

void Unreference(SystemProxyLookupObject* lookup) {
  if (lookup->references.fetch_sub(1, std::memory_order_acq_rel) == 1) Free(lookup);
}

uint32_t RunLookup(void* argument) {
  auto* lookup = static_cast<SystemProxyLookupObject*>(argument);
  const int answered = SystemProxyFor(lookup->url, lookup->answer, lookup->cause);
  lookup->outcome.store(answered ? 1 : -1, std::memory_order_release);
  SemaphoreRelease(lookup->finished);
  Unreference(lookup);
  return 0;
}

}  // namespace

SystemProxyLookupHandle SystemProxyLookupStart(const char* url) {
  if (url == nullptr) return nullptr;
  auto* made = NewObject<SystemProxyLookupObject>();
  if (made == nullptr) return nullptr;
  made->url = NewTextCopy(url);
  made->finished = SemaphoreCreate(0, 1);
  if (made->url == nullptr || made->finished == nullptr) {
    Free(made);
    return nullptr;
  }
  uint32_t id = 0;
  ThreadHandle thread = ThreadCreateHeld(&RunLookup, made, &id);
  if (thread == nullptr) {
    Free(made);
    return nullptr;
  }
  const int started = ThreadResume(thread);
  // The thread lives on without its handle; it holds its own share of the lookup.
  ThreadRelease(thread);
  if (!started) {
    Free(made);
    return nullptr;
  }
  return made;
}

int SystemProxyLookupWait(SystemProxyLookupHandle lookup, int32_t limitMs, char* answer,
                          char* cause) {
  if (lookup == nullptr || answer == nullptr || cause == nullptr) return -1;
  if (lookup->outcome.load(std::memory_order_acquire) == 0 &&
      SemaphoreWait(lookup->finished, limitMs > 0 ? static_cast<uint32_t>(limitMs) : 0)) {
    // Given back, so that a later look finds it too.
    SemaphoreRelease(lookup->finished);
  }
  const int outcome = lookup->outcome.load(std::memory_order_acquire);
  if (outcome == 0) return 0;
  std::memcpy(answer, lookup->answer, kSystemProxyTextArea);
  std::memcpy(cause, lookup->cause, kSystemProxyTextArea);
  return outcome;
}

void SystemProxyLookupEnd(SystemProxyLookupHandle lookup) {
  if (lookup != nullptr) Unreference(lookup);
}

}  // namespace pcs::platform

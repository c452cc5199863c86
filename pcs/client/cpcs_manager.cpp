#include <cstring>
#include <limits>

#include "pcs/client/pcs_trace.h"
#include "pcs/common/allocation.h"
#include "pcs/pcs_client.h"
#include "pcs/platform/module_instance.h"

namespace {

// A fresh heap copy of the text with its NUL, or null when memory ran out.
char* CopyText(const char* text, uint32_t* length) {
  if (text == nullptr) text = "";
  const size_t n = std::strlen(text);
  // Keeps n + 1 within 32 bits; on this exit *length is left unwritten.
  if (n >= std::numeric_limits<uint32_t>::max()) return nullptr;
  char* copy = pcs::NewArray<char>(n + 1);
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  if (length != nullptr) *length = static_cast<uint32_t>(n);
  return copy;
}

}  // namespace

int CPCSManager::PCS_Init(IPCSHost* host) {
  host_.store(host);
  PCS_INITSTRUCT settings{};
  settings.nReserved = 0;
  settings.hInstance = pcs::platform::ModuleInstance();
  settings.nLinkMode = PCS_LINK_LAN;
  settings.pfnCallback = &CPCSManager::DispatchCallback;
  // Records sent to the default callback, such as link reports, carry this null and are dropped by
  // DispatchCallback.
  settings.pUserData = nullptr;
  settings.bBehindProxy = 0;
  settings.pszProxyHost = nullptr;
  settings.nProxyPort = 80;
  settings.pszProxyUser = nullptr;
  settings.pszProxyPassword = nullptr;
  const int result = PCSStart(&settings);
  if (result != 0) {
    pcs::PCSTrace("PCS_Init: success\n");
    return result;
  }
  pcs::PCSTrace("PCS_Init: failed %d\n", result);
  return 0;
}

int CPCSManager::PCS_Send(const char* text) {
  IPCSHost* host = host_.load();
  if (host == nullptr) {
    pcs::PCSTrace("PCS_Send: failed\n");
    return -1;
  }
  auto* request = pcs::NewObject<CPCSRequest>();
  if (request == nullptr) {
    pcs::PCSTrace("PCS_Send: failed\n");
    return -1;
  }
  request->pszHost = CopyText(host->GetServer(), nullptr);
  request->pszServiceName = CopyText(host->GetServiceName(), nullptr);
  uint32_t length = 0;
  // "hello" takes a 6-byte block but sets nDataLen to 5, so the NUL is not sent. Null text becomes
  // an empty body with a non-null pointer, which still counts as complete.
  request->pData = reinterpret_cast<uint8_t*>(CopyText(text, &length));
  request->nDataLen = length;
  request->pfnCallback = &CPCSManager::DispatchCallback;
  request->pUserData = host;
  request->nPort = host->GetServerPort();
  // A request with a lost copy would go out wrong; it is refused like one the
  // library did not take.
  const bool complete = request->pszHost != nullptr && request->pszServiceName != nullptr &&
                        request->pData != nullptr;
  // Once accepted, the request may already be answered and destroyed by its worker, so it must not
  // be touched here.
  if (complete && PCSSubmit(request) != 0) return 0;
  pcs::PCSTrace("PCS_Send: failed\n");
  delete request;
  return -1;
}

void CPCSManager::DispatchCallback(PCS_CALLBACKSTRUCT* record) {
  if (record == nullptr) return;
  auto* host = static_cast<IPCSHost*>(record->pUserData);
  if (host == nullptr) return;
  if (host->GetPCSManager() == nullptr) return;
  switch (record->nReason) {
    case PCS_REASON_FAILURE:
      host->OnPCSFailure();
      break;
    case PCS_REASON_REPLY:
      host->OnPCSReply(record);
      break;
    // Leaving bRetry at 0 declines new proxy credentials, so the worker goes on to end that
    // request with a failure.
    case PCS_REASON_PROGRESS:
    case PCS_REASON_LINK:
    case PCS_REASON_PROXYAUTH:
      break;
    default:
      pcs::PCSTrace("pcbs->nReason: %d\n", record->nReason);
      break;
  }
}

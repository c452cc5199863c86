#include "pcs/platform/system_proxy.h"

#include <cstdio>

#include "pcs/platform/backend.h"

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

}  // namespace pcs::platform

#include <proxy.h>

#include <cstdio>
#include <cstring>

#include "pcs/platform/backend.h"

namespace pcs::platform::backend {
namespace {

void Say(char* area, const char* text) { std::snprintf(area, kSystemProxyTextArea, "%s", text); }

// The factory and the list it gave, freed on every way out.
class Lookup {
 public:
  Lookup() : factory_(px_proxy_factory_new()) {}
  ~Lookup() {
    if (proxies_ != nullptr) px_proxy_factory_free_proxies(proxies_);
    if (factory_ != nullptr) px_proxy_factory_free(factory_);
  }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  pxProxyFactory* Factory() const { return factory_; }
  char** Ask(const char* url) {
    proxies_ = px_proxy_factory_get_proxies(factory_, url);
    return proxies_;
  }

 private:
  pxProxyFactory* factory_;
  char** proxies_ = nullptr;
};

}  // namespace

int SystemProxyAnswer(const char* url, char* answer, char* cause) {
  Lookup lookup;
  if (lookup.Factory() == nullptr) {
    Say(cause, "libproxy could not be started");
    return 0;
  }
  char** proxies = lookup.Ask(url);
  // The list is in the order to try; the first one is the system's choice.
  if (proxies == nullptr || proxies[0] == nullptr) {
    Say(cause, "libproxy gave no answer");
    return 0;
  }
  if (std::strlen(proxies[0]) >= kSystemProxyTextArea) {
    Say(cause, "libproxy's answer is too long");
    return 0;
  }
  Say(answer, proxies[0]);
  return 1;
}

}  // namespace pcs::platform::backend

#include "pcs/platform/name_lookup.h"

#include "pcs/platform/backend.h"
#include "pcs/platform/thread.h"

namespace pcs::platform {

int LookUpIPv4(const char* host, uint32_t* address) {
  if (host == nullptr || *host == '\0' || address == nullptr) return 0;
  if (backend::NameServiceReady() == 0) return 0;
  if (backend::DottedIPv4(host, address) != 0) return 1;
  return backend::ResolveIPv4(host, address);
}

int NameLookupStart(const char* host, uint32_t* address, NameLookupHandle* lookup) {
  if (host == nullptr || *host == '\0' || address == nullptr || lookup == nullptr) return -1;
  *lookup = nullptr;
  if (backend::NameServiceReady() == 0) return -1;
  if (backend::DottedIPv4(host, address) != 0) return 1;
  return backend::NameLookupBegin(host, lookup);
}

int NameLookupWait(NameLookupHandle lookup, int32_t limitMs, uint32_t* address) {
  if (lookup == nullptr || address == nullptr) return -1;
  if (limitMs > 0) ThreadBlockingPoint();
  return backend::NameLookupAwait(lookup, limitMs, address);
}

void NameLookupEnd(NameLookupHandle lookup) {
  if (lookup != nullptr) backend::NameLookupDrop(lookup);
}

}  // namespace pcs::platform

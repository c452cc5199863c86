#include "pcs/platform/module_instance.h"

#include <dlfcn.h>

namespace pcs::platform {
namespace {

ModuleHandle LookUpOwnModule() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&LookUpOwnModule), &info) == 0) return nullptr;
  return info.dli_fbase;
}

// Built while the module's static objects are constructed, that is while the
// module is loaded, before any host call can reach it.
const ModuleHandle savedInstance = LookUpOwnModule();

}  // namespace

ModuleHandle ModuleInstance() { return savedInstance; }

}  // namespace pcs::platform

#include "pcs/platform/module_instance.h"

#include <windows.h>

#include <atomic>

namespace pcs::platform {
namespace {

std::atomic<HINSTANCE> savedInstance{nullptr};

// The module whose code holds this function: the library's own, also when it
// is linked into a program instead of loaded as its DLL.
HINSTANCE LookUpOwnModule() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&LookUpOwnModule), &module)) {
    return nullptr;
  }
  return module;
}

}  // namespace

ModuleHandle ModuleInstance() {
  HINSTANCE instance = savedInstance.load();
  if (instance == nullptr) {
    instance = LookUpOwnModule();
    savedInstance.store(instance);
  }
  return instance;
}

}  // namespace pcs::platform

// The DLL's entry point keeps its instance handle as it is loaded, before any
// host call can reach it. The library's static objects are built just before
// it runs; one that asks meanwhile gets the same handle by the lookup above.
//
// It also pins the module: once started, the library's threads run its code
// until the process ends, so a host that frees the DLL must not unmap it from
// under them (the Linux build is linked to stay loaded for the same reason).
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  pcs::platform::savedInstance.store(instance);
  HMODULE pinned = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCSTR>(instance), &pinned);
  return TRUE;
}

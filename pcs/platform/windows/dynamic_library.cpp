#include "pcs/platform/dynamic_library.h"

#include <windows.h>

#include <cstring>
#include <mutex>

#include "pcs/common/allocation.h"

#ifndef PCS_COMPANION_FILE_NAME
#define PCS_COMPANION_FILE_NAME "pcs.dll"
#endif

namespace pcs::platform {

// `loaded` is the loader's handle; a stand-in for the dial-up service has none.
struct LibraryObject {
  HMODULE loaded;
};

namespace {

constexpr char kDialUpServiceName[] = "rasapi32.dll";
constexpr char kCompanionName[] = "pcs.dll";
constexpr char kCompanionFileName[] = PCS_COMPANION_FILE_NAME;

// The files tests put in place of the dial-up service and the companion;
// empty when none.
struct StandIns {
  std::mutex mutex;
  char dialUpService[MAX_PATH] = {};
  char companion[MAX_PATH] = {};
};

StandIns& TheStandIns() {
  static StandIns standIns;
  return standIns;
}

void SetStandIn(char (&slot)[MAX_PATH], const char* path) {
  StandIns& standIns = TheStandIns();
  std::lock_guard<std::mutex> hold(standIns.mutex);
  slot[0] = '\0';
  if (path != nullptr && std::strlen(path) < MAX_PATH) std::strcpy(slot, path);
}

// Copies a stand-in out, so that no lock is held while it is used; false when none is set.
bool CopyStandIn(const char (&slot)[MAX_PATH], char (&out)[MAX_PATH]) {
  StandIns& standIns = TheStandIns();
  std::lock_guard<std::mutex> hold(standIns.mutex);
  std::strcpy(out, slot);
  return out[0] != '\0';
}

bool IsRegularFile(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// No error box for a library that is missing or broken: the caller is told
// by a null handle. A library named by its path finds the libraries it needs
// in its own folder first, as the 32-bit PCS DLL does its unwinder.
HMODULE Open(const char* file) {
  const UINT before = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // The folder of a path is searched only when its separators are '\\'.
  char path[MAX_PATH];
  HMODULE loaded = nullptr;
  if ((std::strchr(file, '\\') != nullptr || std::strchr(file, '/') != nullptr) &&
      std::strlen(file) < MAX_PATH) {
    std::strcpy(path, file);
    for (char* c = path; *c != '\0'; ++c) {
      if (*c == '/') *c = '\\';
    }
    loaded = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  } else {
    loaded = LoadLibraryA(file);
  }
  SetErrorMode(before);
  return loaded;
}

// The folder of the module that holds this code, with its final '\': the PCS
// DLL, or the program itself when PCS is linked into it.
bool OwnModuleFolder(char (&folder)[MAX_PATH]) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&OwnModuleFolder), &module)) {
    return false;
  }
  const DWORD length = GetModuleFileNameA(module, folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  char* separator = std::strrchr(folder, '\\');
  if (char* slash = std::strrchr(folder, '/'); slash > separator) separator = slash;
  if (separator == nullptr) return false;
  separator[1] = '\0';
  return true;
}

HMODULE OpenCompanion() {
  char file[MAX_PATH];
  if (CopyStandIn(TheStandIns().companion, file)) return Open(file);
  char folder[MAX_PATH];
  if (OwnModuleFolder(folder) && std::strlen(folder) + sizeof kCompanionFileName <= MAX_PATH) {
    std::strcat(folder, kCompanionFileName);
    if (HMODULE loaded = Open(folder)) return loaded;
  }
  return Open(kCompanionFileName);
}

LibraryHandle Wrap(HMODULE loaded) {
  LibraryHandle library = NewObject<LibraryObject>(LibraryObject{loaded});
  if (library == nullptr && loaded != nullptr) FreeLibrary(loaded);
  return library;
}

}  // namespace

LibraryHandle LibraryLoad(const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  if (lstrcmpiA(name, kDialUpServiceName) == 0) {
    char standIn[MAX_PATH];
    if (CopyStandIn(TheStandIns().dialUpService, standIn)) {
      return IsRegularFile(standIn) ? Wrap(nullptr) : nullptr;
    }
  }
  HMODULE loaded = lstrcmpiA(name, kCompanionName) == 0 ? OpenCompanion() : Open(name);
  if (loaded == nullptr) return nullptr;
  return Wrap(loaded);
}

LibraryFunction LibraryFind(LibraryHandle library, const char* name) {
  if (library == nullptr || library->loaded == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<LibraryFunction>(
      reinterpret_cast<void*>(GetProcAddress(library->loaded, name)));
}

int LibraryFree(LibraryHandle library) {
  if (library == nullptr) return 0;
  if (library->loaded != nullptr) FreeLibrary(library->loaded);
  delete library;
  return 1;
}

void SetDialUpServiceFile(const char* path) { SetStandIn(TheStandIns().dialUpService, path); }

void SetCompanionLibraryFile(const char* path) { SetStandIn(TheStandIns().companion, path); }

}  // namespace pcs::platform

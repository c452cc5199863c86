#include <windows.h>

#include <cstring>

#include "pcs/platform/backend.h"

#ifndef PCS_COMPANION_FILE_NAME
#define PCS_COMPANION_FILE_NAME "pcs.dll"
#endif

namespace pcs::platform::backend {

// No error box for a library that is missing or broken: the caller is told
// by a null handle. A library named by its path finds the libraries it needs
// in its own folder first, as the 32-bit PCS DLL does its unwinder.
void* LibraryOpen(const char* file) {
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

void LibraryClose(void* loaded) { FreeLibrary(static_cast<HMODULE>(loaded)); }

void (*LibrarySymbol(void* loaded, const char* name))() {
  return reinterpret_cast<void (*)()>(
      reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(loaded), name)));
}

int LibraryNamesMatch(const char* name, const char* other) {
  return lstrcmpiA(name, other) == 0 ? 1 : 0;
}

const char* CompanionFileName() { return PCS_COMPANION_FILE_NAME; }

int OwnModuleFolder(char* folder, size_t room) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&OwnModuleFolder), &module)) {
    return 0;
  }
  const DWORD length = GetModuleFileNameA(module, folder, static_cast<DWORD>(room));
  if (length == 0 || length >= room) return 0;
  char* separator = std::strrchr(folder, '\\');
  if (char* slash = std::strrchr(folder, '/'); slash > separator) separator = slash;
  if (separator == nullptr) return 0;
  separator[1] = '\0';
  return 1;
}

// The dial-up service is the system's own library.
int DialUpServiceWithoutLibrary() { return -1; }

int DialUpStandInPresent(const char* file) {
  const DWORD attributes = GetFileAttributesA(file);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

size_t LongestPath() { return MAX_PATH - 1; }

}  // namespace pcs::platform::backend

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "pcs/platform/backend.h"

#ifndef PCS_COMPANION_FILE_NAME
#define PCS_COMPANION_FILE_NAME "libpcsras.so"
#endif

namespace pcs::platform::backend {
namespace {

constexpr const char* kDialUpDaemons[] = {"/usr/sbin/pppd", "/sbin/pppd"};

bool IsExecutableFile(const char* path) {
  struct stat status {};
  return stat(path, &status) == 0 && S_ISREG(status.st_mode) && access(path, X_OK) == 0;
}

}  // namespace

void* LibraryOpen(const char* file) { return dlopen(file, RTLD_NOW | RTLD_LOCAL); }

void LibraryClose(void* loaded) { dlclose(loaded); }

void (*LibrarySymbol(void* loaded, const char* name))() {
  return reinterpret_cast<void (*)()>(dlsym(loaded, name));
}

int LibraryNamesMatch(const char* name, const char* other) {
  return strcasecmp(name, other) == 0 ? 1 : 0;
}

const char* CompanionFileName() { return PCS_COMPANION_FILE_NAME; }

int OwnModuleFolder(char* folder, size_t room) {
  Dl_info info{};
  link_map* module = nullptr;
  if (dladdr1(reinterpret_cast<const void*>(&OwnModuleFolder), &info,
              reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0) {
    return 0;
  }
  // The program itself has no name in the loader's list (and its dli_fname is
  // only what it was started as), so its path comes from the kernel.
  if (module == nullptr || module->l_name == nullptr || module->l_name[0] == '\0') {
    const ssize_t length = readlink("/proc/self/exe", folder, room - 1);
    if (length <= 0) return 0;
    folder[length] = '\0';
  } else {
    if (std::strlen(module->l_name) >= room) return 0;
    std::strcpy(folder, module->l_name);
  }
  char* slash = std::strrchr(folder, '/');
  if (slash == nullptr) return 0;
  slash[1] = '\0';
  return 1;
}

// Linux has no dial-up library; the service is the PPP daemon, when installed.
int DialUpServiceWithoutLibrary() {
  for (const char* daemon : kDialUpDaemons) {
    if (IsExecutableFile(daemon)) return 1;
  }
  return 0;
}

int DialUpStandInPresent(const char* file) { return IsExecutableFile(file) ? 1 : 0; }

size_t LongestPath() { return PATH_MAX - 1; }

}  // namespace pcs::platform::backend

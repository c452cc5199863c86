#include "pcs/platform/dynamic_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "pcs/common/allocation.h"

#ifndef PCS_COMPANION_FILE_NAME
#define PCS_COMPANION_FILE_NAME "libpcsras.so"
#endif

namespace pcs::platform {

// `loaded` is the loader's handle; the dial-up service's stand-in has none.
struct LibraryObject {
  void* loaded;
};

namespace {

constexpr char kDialUpServiceName[] = "rasapi32.dll";
constexpr char kCompanionName[] = "pcs.dll";
constexpr char kCompanionFileName[] = PCS_COMPANION_FILE_NAME;
constexpr const char* kDialUpDaemons[] = {"/usr/sbin/pppd", "/sbin/pppd"};

// The files tests put in place of the dial-up service and the companion;
// empty when none.
struct StandIns {
  std::mutex mutex;
  char dialUpService[PATH_MAX] = {};
  char companion[PATH_MAX] = {};
};

StandIns& TheStandIns() {
  static StandIns standIns;
  return standIns;
}

void SetStandIn(char (&slot)[PATH_MAX], const char* path) {
  StandIns& standIns = TheStandIns();
  std::lock_guard<std::mutex> hold(standIns.mutex);
  slot[0] = '\0';
  if (path != nullptr && std::strlen(path) < PATH_MAX) std::strcpy(slot, path);
}

// Copies a stand-in out, so that no lock is held while it is used; false when none is set.
bool CopyStandIn(const char (&slot)[PATH_MAX], char (&out)[PATH_MAX]) {
  StandIns& standIns = TheStandIns();
  std::lock_guard<std::mutex> hold(standIns.mutex);
  std::strcpy(out, slot);
  return out[0] != '\0';
}

bool IsExecutableFile(const char* path) {
  struct stat status {};
  return stat(path, &status) == 0 && S_ISREG(status.st_mode) && access(path, X_OK) == 0;
}

bool DialUpServiceInstalled() {
  char standIn[PATH_MAX];
  if (CopyStandIn(TheStandIns().dialUpService, standIn)) return IsExecutableFile(standIn);
  for (const char* daemon : kDialUpDaemons) {
    if (IsExecutableFile(daemon)) return true;
  }
  return false;
}

void* Open(const char* file) { return dlopen(file, RTLD_NOW | RTLD_LOCAL); }

// The folder of the module that holds this code: the PCS library, or the
// program itself when PCS is linked into it. False when it cannot be told.
bool OwnModuleFolder(char (&folder)[PATH_MAX]) {
  Dl_info info{};
  link_map* module = nullptr;
  if (dladdr1(reinterpret_cast<const void*>(&OwnModuleFolder), &info,
              reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0) {
    return false;
  }
  // The program itself has no name in the loader's list (and its dli_fname is
  // only what it was started as), so its path comes from the kernel.
  if (module == nullptr || module->l_name == nullptr || module->l_name[0] == '\0') {
    const ssize_t length = readlink("/proc/self/exe", folder, PATH_MAX - 1);
    if (length <= 0) return false;
    folder[length] = '\0';
  } else {
    if (std::strlen(module->l_name) >= PATH_MAX) return false;
    std::strcpy(folder, module->l_name);
  }
  char* slash = std::strrchr(folder, '/');
  if (slash == nullptr) return false;
  *slash = '\0';
  return true;
}

void* OpenCompanion() {
  char file[PATH_MAX];
  if (CopyStandIn(TheStandIns().companion, file)) return Open(file);
  char folder[PATH_MAX];
  if (OwnModuleFolder(folder)) {
    const int length = std::snprintf(file, sizeof file, "%s/%s", folder, kCompanionFileName);
    if (length > 0 && length < PATH_MAX) {
      if (void* loaded = Open(file)) return loaded;
    }
  }
  return Open(kCompanionFileName);
}

LibraryHandle Wrap(void* loaded) {
  LibraryHandle library = NewObject<LibraryObject>(LibraryObject{loaded});
  if (library == nullptr && loaded != nullptr) dlclose(loaded);
  return library;
}

}  // namespace

LibraryHandle LibraryLoad(const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  if (strcasecmp(name, kDialUpServiceName) == 0) {
    return DialUpServiceInstalled() ? Wrap(nullptr) : nullptr;
  }
  void* loaded = strcasecmp(name, kCompanionName) == 0 ? OpenCompanion() : Open(name);
  if (loaded == nullptr) return nullptr;
  return Wrap(loaded);
}

LibraryFunction LibraryFind(LibraryHandle library, const char* name) {
  if (library == nullptr || library->loaded == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<LibraryFunction>(dlsym(library->loaded, name));
}

int LibraryFree(LibraryHandle library) {
  if (library == nullptr) return 0;
  if (library->loaded != nullptr) dlclose(library->loaded);
  delete library;
  return 1;
}

void SetDialUpServiceFile(const char* path) { SetStandIn(TheStandIns().dialUpService, path); }

void SetCompanionLibraryFile(const char* path) { SetStandIn(TheStandIns().companion, path); }

}  // namespace pcs::platform

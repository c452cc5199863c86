#include "pcs/platform/dynamic_library.h"

#include <cstring>
#include <mutex>

#include "pcs/common/allocation.h"
#include "pcs/platform/backend.h"

namespace pcs::platform {

// `loaded` is the loader's handle; the dial-up service's stand-in has none.
struct LibraryObject {
  void* loaded;
};

namespace {

constexpr char kDialUpServiceName[] = "rasapi32.dll";
constexpr char kCompanionName[] = "pcs.dll";
// Room for the longest path of either system (backend::LongestPath) and its NUL.
constexpr size_t kPathRoom = 4096;

// The files tests put in place of the dial-up service and the companion;
// empty when none.
struct StandIns {
  std::mutex mutex;
  char dialUpService[kPathRoom] = {};
  char companion[kPathRoom] = {};
};

StandIns& TheStandIns() {
  static StandIns standIns;
  return standIns;
}

void SetStandIn(char (&slot)[kPathRoom], const char* path) {
  StandIns& standIns = TheStandIns();
  std::lock_guard<std::mutex> hold(standIns.mutex);
  slot[0] = '\0';
  if (path != nullptr && std::strlen(path) <= backend::LongestPath()) std::strcpy(slot, path);
}

// Copies a stand-in out, so that no lock is held while it is used; false when none is set.
bool CopyStandIn(const char (&slot)[kPathRoom], char (&out)[kPathRoom]) {
  StandIns& standIns = TheStandIns();
  std::lock_guard<std::mutex> hold(standIns.mutex);
  std::strcpy(out, slot);
  return out[0] != '\0';
}

void* OpenCompanion() {
  char file[kPathRoom];
  if (CopyStandIn(TheStandIns().companion, file)) return backend::LibraryOpen(file);
  const char* fileName = backend::CompanionFileName();
  const size_t room = backend::LongestPath() + 1;
  if (backend::OwnModuleFolder(file, room) != 0 &&
      std::strlen(file) + std::strlen(fileName) + 1 <= room) {
    std::strcat(file, fileName);
    if (void* loaded = backend::LibraryOpen(file)) return loaded;
  }
  return backend::LibraryOpen(fileName);
}

LibraryHandle Wrap(void* loaded) {
  LibraryHandle library = NewObject<LibraryObject>(LibraryObject{loaded});
  if (library == nullptr && loaded != nullptr) backend::LibraryClose(loaded);
  return library;
}

}  // namespace

LibraryHandle LibraryLoad(const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  if (backend::LibraryNamesMatch(name, kDialUpServiceName) != 0) {
    char standIn[kPathRoom];
    if (CopyStandIn(TheStandIns().dialUpService, standIn)) {
      return backend::DialUpStandInPresent(standIn) != 0 ? Wrap(nullptr) : nullptr;
    }
    const int present = backend::DialUpServiceWithoutLibrary();
    if (present >= 0) return present != 0 ? Wrap(nullptr) : nullptr;
  }
  void* loaded = backend::LibraryNamesMatch(name, kCompanionName) != 0 ? OpenCompanion()
                                                                       : backend::LibraryOpen(name);
  if (loaded == nullptr) return nullptr;
  return Wrap(loaded);
}

LibraryFunction LibraryFind(LibraryHandle library, const char* name) {
  if (library == nullptr || library->loaded == nullptr || name == nullptr) return nullptr;
  return backend::LibrarySymbol(library->loaded, name);
}

int LibraryFree(LibraryHandle library) {
  if (library == nullptr) return 0;
  if (library->loaded != nullptr) backend::LibraryClose(library->loaded);
  delete library;
  return 1;
}

void SetDialUpServiceFile(const char* path) { SetStandIn(TheStandIns().dialUpService, path); }

void SetCompanionLibraryFile(const char* path) { SetStandIn(TheStandIns().companion, path); }

}  // namespace pcs::platform

// OpenDescriptorCount of resource_census.h on Windows: this process's file
// handles (files and sockets), which is what Linux counts as descriptors.
// Events, semaphores and threads are left out: Linux makes its waits without
// descriptors, and Wine makes events of its own for each thread that uses a
// socket.
//
// The handles are asked about one by one, by value. The system's table of
// every process's handles would answer in one call, but Wine's server crashes
// reading it while other processes start and end (as they do when tests run
// side by side), and the process's own handle count is always 0 under Wine.
#include <windows.h>
// These need the types of windows.h.
#include <psapi.h>
#include <winternl.h>

#include <string>
#include <vector>

#include "tests/support/resource_census.h"

namespace pcs::testing {
namespace {

// Handle values are multiples of 4, and the system hands out the lowest free
// one, so the open handles lie close together from the bottom. A run this
// long of values without a handle is taken to mean there are none above it:
// a handle is missed only when more than this many handles had been open
// below it at once and have all been closed. No test here comes near that
// but the census's own (the suite's handles stay below value 400 otherwise),
// and each ask costs 25 to 50 microseconds under Wine, so the run is short.
constexpr uintptr_t kEmptyRunThatEnds = 512;

// The type name of the object behind the handle ("File", "Event", ...);
// empty when the value is no open handle.
std::wstring TypeOf(HANDLE handle) {
  alignas(8) unsigned char area[512];
  ULONG needed = 0;
  if (NtQueryObject(handle, ObjectTypeInformation, area, sizeof area, &needed) != 0) return {};
  const auto* info = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(area);
  return std::wstring(info->TypeName.Buffer, info->TypeName.Length / sizeof(wchar_t));
}

// The type name the system gives file objects, learnt from a file of our
// own; empty when it cannot be told.
std::wstring FileObjectType() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length >= sizeof path) return {};
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::wstring type = TypeOf(file);
  CloseHandle(file);
  return type;
}

}  // namespace

int OpenDescriptorCount() {
  static const std::wstring fileType = FileObjectType();
  if (fileType.empty()) return -1;
  int count = 0;
  uintptr_t emptyRun = 0;
  for (uintptr_t value = 4; emptyRun < kEmptyRunThatEnds; value += 4) {
    const std::wstring type = TypeOf(reinterpret_cast<HANDLE>(value));
    emptyRun = type.empty() ? emptyRun + 1 : 0;
    count += type == fileType ? 1 : 0;
  }
  return count;
}

std::vector<std::string> OpenSpoolFiles(const std::string& folder) {
  std::vector<std::string> open;
  for (const std::string& name : SpoolFilesIn(folder)) {
    // A file that nobody holds opens without sharing; a name marked to go
    // opens no more at all.
    const std::string path = folder + name;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      open.push_back(name);
    } else {
      CloseHandle(file);
    }
  }
  return open;
}

std::string MappedFileName(const void* address) {
  char path[MAX_PATH * 2];
  const DWORD length =
      K32GetMappedFileNameA(GetCurrentProcess(), const_cast<void*>(address), path, sizeof path);
  if (length == 0) return {};
  const std::string whole(path, length);
  const size_t slash = whole.find_last_of("\\/");
  return slash == std::string::npos ? whole : whole.substr(slash + 1);
}

long long SpoolDiskHeld(const std::string& folder) {
  long long held = 0;
  for (const std::string& name : SpoolFilesIn(folder)) {
    const std::string path = folder + name;
    HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    // A file whose name is marked to go opens no more.
    if (file == INVALID_HANDLE_VALUE) continue;
    FILE_STANDARD_INFO info{};
    if (GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info)) {
      held += info.AllocationSize.QuadPart;
    }
    CloseHandle(file);
  }
  return held;
}

long ResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<long>(counters.WorkingSetSize);
}

}  // namespace pcs::testing

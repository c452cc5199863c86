// OpenDescriptorCount of resource_census.h on Windows: this process's file
// handles (files and sockets) in the system's handle table, which is what
// Linux counts as descriptors. Events, semaphores and threads are left out:
// Linux makes its waits without descriptors, and Wine makes events of its own
// for each thread that uses a socket. (GetProcessHandleCount answers 0 under
// Wine.)
#include <windows.h>
#include <psapi.h>
#include <winternl.h>

#include <vector>

#include "tests/support/resource_census.h"

namespace pcs::testing {
namespace {

constexpr auto kSystemHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(16);
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);

struct HandleEntry {
  ULONG processId;
  UCHAR objectType;
  UCHAR flags;
  USHORT handle;
  PVOID object;
  ACCESS_MASK access;
};

struct HandleTable {
  ULONG count;
  HandleEntry entries[1];
};

// The process's entries of the system's table; empty when it cannot be read.
std::vector<HandleEntry> OwnHandles() {
  std::vector<char> buffer(1 << 18);
  for (;;) {
    ULONG needed = 0;
    const NTSTATUS status = NtQuerySystemInformation(kSystemHandleInformation, buffer.data(),
                                                     static_cast<ULONG>(buffer.size()), &needed);
    if (status == kInfoLengthMismatch) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0) return {};
    break;
  }
  const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
  const ULONG self = GetCurrentProcessId();
  std::vector<HandleEntry> own;
  for (ULONG i = 0; i < table->count; ++i) {
    if (table->entries[i].processId == self) own.push_back(table->entries[i]);
  }
  return own;
}

// The type number the system gives file objects, learnt from a file of our
// own; -1 when it cannot be told.
int FileObjectType() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length >= sizeof path) return -1;
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  int type = -1;
  for (const HandleEntry& entry : OwnHandles()) {
    if (entry.handle == static_cast<USHORT>(reinterpret_cast<uintptr_t>(file))) {
      type = entry.objectType;
    }
  }
  CloseHandle(file);
  return type;
}

}  // namespace

int OpenDescriptorCount() {
  static const int fileType = FileObjectType();
  if (fileType < 0) return -1;
  const std::vector<HandleEntry> own = OwnHandles();
  if (own.empty()) return -1;
  int count = 0;
  for (const HandleEntry& entry : own) count += entry.objectType == fileType ? 1 : 0;
  return count;
}

long ResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<long>(counters.WorkingSetSize);
}

}  // namespace pcs::testing

// The two exports of the dial-up companion pcs.dll on Windows, with the
// contracts of pcs/env/ras_companion.h: each calls its Remote Access Service
// function (RasEnumConnectionsA, RasGetConnectStatusA of rasapi32.dll). The
// records crossing our interface are laid out as ras_companion.h gives them.
// The system's own records are the same bytes on 32-bit Windows; on x86-64
// its connection handle is pointer-sized, so the companion asks with records
// of the system's layout there and copies the fields over, the handle kept as
// the 32 bits that Windows handles carry.

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "pcs/env/ras_companion.h"

#define PCS_COMPANION_EXPORT extern "C" __declspec(dllexport)

namespace pcs::companion {
namespace {

// RASCONNA as the system lays it out for this target.
struct SystemConnection {
  DWORD dwSize;
  void* hrasconn;
  char szEntryName[257];
  char szDeviceType[17];
  char szDeviceName[129];
  char szPhonebook[260];
  DWORD dwSubEntry;
  uint8_t guidEntry[16];
  DWORD dwFlags;
  DWORD luid[2];
};
#if !defined(_WIN64)
static_assert(sizeof(SystemConnection) == sizeof(RASCONN));
static_assert(offsetof(SystemConnection, szDeviceType) == offsetof(RASCONN, szDeviceType));
static_assert(offsetof(SystemConnection, luid) == offsetof(RASCONN, luid));
#endif

}  // namespace
}  // namespace pcs::companion

// The system's functions, declared from the records above rather than from a
// system header whose records differ by version.
extern "C" {
DWORD WINAPI RasEnumConnectionsA(pcs::companion::SystemConnection* connections, DWORD* size,
                                 DWORD* count);
DWORD WINAPI RasGetConnectStatusA(void* hrasconn, pcs::RASCONNSTATUS* status);
}

namespace pcs::companion {
namespace {

uint32_t EnumConnections(RASCONN* connections, uint32_t* size, uint32_t* count) {
  if (size == nullptr || count == nullptr) return RAS_ERROR_INVALID_PARAMETER;
  if (connections != nullptr && connections->dwSize != sizeof(RASCONN)) {
    return RAS_ERROR_INVALID_SIZE;
  }
  const uint32_t room = connections != nullptr ? *size / sizeof(RASCONN) : 0;
  SystemConnection* asked = room > 0 ? new (std::nothrow) SystemConnection[room] : nullptr;
  if (room > 0 && asked == nullptr) return RAS_ERROR_CANNOT_ENUMERATE;
  if (asked != nullptr) {
    std::memset(asked, 0, sizeof(SystemConnection) * room);
    asked[0].dwSize = sizeof(SystemConnection);
  }
  DWORD systemSize = room * sizeof(SystemConnection);
  DWORD systemCount = 0;
  const DWORD result = RasEnumConnectionsA(asked, &systemSize, &systemCount);
  *count = systemCount;
  if (result == 0) {
    for (DWORD i = 0; i < systemCount && i < room; ++i) {
      RASCONN& record = connections[i];
      std::memset(&record, 0, sizeof record);
      record.dwSize = sizeof(RASCONN);
      record.hrasconn = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(asked[i].hrasconn));
      std::memcpy(record.szEntryName, asked[i].szEntryName, sizeof record.szEntryName);
      std::memcpy(record.szDeviceType, asked[i].szDeviceType, sizeof record.szDeviceType);
      std::memcpy(record.szDeviceName, asked[i].szDeviceName, sizeof record.szDeviceName);
      std::memcpy(record.szPhonebook, asked[i].szPhonebook, sizeof record.szPhonebook);
      record.dwSubEntry = asked[i].dwSubEntry;
      std::memcpy(record.guidEntry, asked[i].guidEntry, sizeof record.guidEntry);
      record.dwFlags = asked[i].dwFlags;
      std::memcpy(record.luid, asked[i].luid, sizeof record.luid);
    }
  }
  *size = systemCount * static_cast<uint32_t>(sizeof(RASCONN));
  delete[] asked;
  return result;
}

uint32_t GetConnectStatus(uint32_t hrasconn, RASCONNSTATUS* status) {
  if (status == nullptr) return RAS_ERROR_INVALID_PARAMETER;
  if (status->dwSize != sizeof(RASCONNSTATUS)) return RAS_ERROR_INVALID_SIZE;
  // Sign-extended, as a 32-bit handle value is widened on 64-bit Windows.
  void* handle = reinterpret_cast<void*>(static_cast<intptr_t>(static_cast<int32_t>(hrasconn)));
  return RasGetConnectStatusA(handle, status);
}

}  // namespace
}  // namespace pcs::companion

PCS_COMPANION_EXPORT uint32_t WRAPPER_RasEnumConnections(pcs::RASCONN* connections, uint32_t* size,
                                                         uint32_t* count) {
  return pcs::companion::EnumConnections(connections, size, count);
}

PCS_COMPANION_EXPORT uint32_t WRAPPER_RasGetConnectStatus(uint32_t hrasconn,
                                                          pcs::RASCONNSTATUS* status) {
  return pcs::companion::GetConnectStatus(hrasconn, status);
}

static_assert(std::is_same_v<decltype(&WRAPPER_RasEnumConnections), pcs::RasEnumConnectionsFunc>);
static_assert(std::is_same_v<decltype(&WRAPPER_RasGetConnectStatus), pcs::RasGetConnectStatusFunc>);

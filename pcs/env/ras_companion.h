// pcs/env/ras_companion.h
//
// What ModemDetectionService and its companion library ("pcs.dll", see
// pcs/platform/dynamic_library.h) agree on: the connection records, laid out
// byte for byte as the Remote Access Service's ANSI records, the two states
// that matter, and the two exports with the contracts of RasEnumConnectionsA
// and RasGetConnectStatusA. Results are 0 on success; the codes below are the
// failures the companion gives.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pcs {

inline constexpr uint32_t RASCS_Connected = 0x2000;
inline constexpr uint32_t RASCS_Disconnected = 0x2001;

inline constexpr uint32_t RAS_ERROR_INVALID_HANDLE = 6;      // no such connection
inline constexpr uint32_t RAS_ERROR_INVALID_PARAMETER = 87;  // a null address
inline constexpr uint32_t RAS_ERROR_BUFFER_TOO_SMALL = 603;  // more connections than room
inline constexpr uint32_t RAS_ERROR_INVALID_SIZE = 632;      // a dwSize that is not the record's
inline constexpr uint32_t RAS_ERROR_CANNOT_ENUMERATE = 31;   // the system's list cannot be read

// One connection. Only dwSize, hrasconn and szDeviceType are read by the
// service; szDeviceType need not be NUL-terminated when it fills its room.
struct RASCONN {
  uint32_t dwSize;
  uint32_t hrasconn;
  char szEntryName[257];
  char szDeviceType[17];
  char szDeviceName[129];
  char szPhonebook[260];
  uint32_t dwSubEntry;
  uint8_t guidEntry[16];
  uint32_t dwFlags;
  uint32_t luid[2];
};
static_assert(sizeof(RASCONN) == 704);
static_assert(offsetof(RASCONN, hrasconn) == 4);
static_assert(offsetof(RASCONN, szEntryName) == 8);
static_assert(offsetof(RASCONN, szDeviceType) == 265);
static_assert(offsetof(RASCONN, szDeviceName) == 282);
static_assert(offsetof(RASCONN, szPhonebook) == 411);
static_assert(offsetof(RASCONN, dwSubEntry) == 672);
static_assert(offsetof(RASCONN, guidEntry) == 676);
static_assert(offsetof(RASCONN, dwFlags) == 692);
static_assert(offsetof(RASCONN, luid) == 696);

// The state of one connection. Only dwSize and rasconnstate are read.
struct RASCONNSTATUS {
  uint32_t dwSize;
  uint32_t rasconnstate;
  uint32_t dwError;
  char szDeviceType[17];
  char szDeviceName[129];
  char szPhoneNumber[129];
};
static_assert(sizeof(RASCONNSTATUS) == 288);
static_assert(offsetof(RASCONNSTATUS, rasconnstate) == 4);
static_assert(offsetof(RASCONNSTATUS, dwError) == 8);
static_assert(offsetof(RASCONNSTATUS, szDeviceType) == 12);
static_assert(offsetof(RASCONNSTATUS, szDeviceName) == 29);
static_assert(offsetof(RASCONNSTATUS, szPhoneNumber) == 158);

inline constexpr char kEnumConnectionsExport[] = "WRAPPER_RasEnumConnections";
inline constexpr char kGetConnectStatusExport[] = "WRAPPER_RasGetConnectStatus";

// Fills the records at `connections` (the first one's dwSize set to 704),
// `*size` bytes of room, with the connections present and sets `*count` to how
// many it filled. When they do not fit, the result is
// RAS_ERROR_BUFFER_TOO_SMALL, with `*count` the connections present and
// `*size` the bytes they need; nothing is filled.
using RasEnumConnectionsFunc = uint32_t (*)(RASCONN* connections, uint32_t* size, uint32_t* count);

// Sets status->rasconnstate (status->dwSize set to 288) for the connection
// `hrasconn` of a record filled in by the enumeration.
using RasGetConnectStatusFunc = uint32_t (*)(uint32_t hrasconn, RASCONNSTATUS* status);

}  // namespace pcs

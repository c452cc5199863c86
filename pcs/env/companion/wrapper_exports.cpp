// The two exports of the dial-up companion (libpcsras.so, loaded as
// "pcs.dll"), with the contracts of pcs/env/ras_companion.h. On Linux every
// point-to-point link is one connection: device type "modem", hrasconn the
// interface index, connected while the interface is up and running.

#include <cxxabi.h>

#include <cstring>
#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include "pcs/env/companion/point_to_point_links.h"
#include "pcs/env/ras_companion.h"

#define PCS_COMPANION_EXPORT extern "C" __attribute__((visibility("default")))

namespace pcs::companion {
namespace {

constexpr char kModem[] = "modem";

// Copies text into a field, cut to fit, always NUL-terminated.
template <size_t N>
void CopyField(char (&field)[N], const std::string& text) {
  const size_t length = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

uint32_t EnumConnections(RASCONN* connections, uint32_t* size, uint32_t* count) {
  if (size == nullptr || count == nullptr) return RAS_ERROR_INVALID_PARAMETER;
  if (connections != nullptr && connections->dwSize != sizeof(RASCONN)) {
    return RAS_ERROR_INVALID_SIZE;
  }
  std::vector<PointToPointLink> links;
  if (!ReadPointToPointLinks(SysfsRoot(), &links)) return RAS_ERROR_CANNOT_ENUMERATE;
  const uint64_t needed = static_cast<uint64_t>(links.size()) * sizeof(RASCONN);
  const uint64_t room = connections != nullptr ? *size / sizeof(RASCONN) : 0;
  if (links.size() > room || needed > 0xFFFFFFFFu) {
    *count = static_cast<uint32_t>(links.size());
    *size = needed > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(needed);
    return RAS_ERROR_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < links.size(); ++i) {
    RASCONN& record = connections[i];
    std::memset(&record, 0, sizeof record);
    record.dwSize = sizeof(RASCONN);
    record.hrasconn = links[i].index;
    CopyField(record.szEntryName, links[i].name);
    CopyField(record.szDeviceType, kModem);
    CopyField(record.szDeviceName, links[i].name);
  }
  *count = static_cast<uint32_t>(links.size());
  *size = static_cast<uint32_t>(needed);
  return 0;
}

uint32_t GetConnectStatus(uint32_t hrasconn, RASCONNSTATUS* status) {
  if (status == nullptr) return RAS_ERROR_INVALID_PARAMETER;
  if (status->dwSize != sizeof(RASCONNSTATUS)) return RAS_ERROR_INVALID_SIZE;
  std::vector<PointToPointLink> links;
  if (!ReadPointToPointLinks(SysfsRoot(), &links)) return RAS_ERROR_CANNOT_ENUMERATE;
  for (const PointToPointLink& link : links) {
    if (link.index != hrasconn) continue;
    std::memset(status, 0, sizeof *status);
    status->dwSize = sizeof(RASCONNSTATUS);
    status->rasconnstate = link.up ? RASCS_Connected : RASCS_Disconnected;
    CopyField(status->szDeviceType, kModem);
    CopyField(status->szDeviceName, link.name);
    return 0;
  }
  return RAS_ERROR_INVALID_HANDLE;
}

// No exception may leave through the C interface: running out of memory is
// reported as a failure. The unwinding of a thread that is being ended is not
// an exception to stop, so it goes on.
template <class Call>
uint32_t Guarded(Call call) {
  try {
    return call();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return RAS_ERROR_CANNOT_ENUMERATE;
  }
}

}  // namespace
}  // namespace pcs::companion

PCS_COMPANION_EXPORT uint32_t WRAPPER_RasEnumConnections(pcs::RASCONN* connections, uint32_t* size,
                                                         uint32_t* count) {
  return pcs::companion::Guarded(
      [&] { return pcs::companion::EnumConnections(connections, size, count); });
}

PCS_COMPANION_EXPORT uint32_t WRAPPER_RasGetConnectStatus(uint32_t hrasconn,
                                                          pcs::RASCONNSTATUS* status) {
  return pcs::companion::Guarded(
      [&] { return pcs::companion::GetConnectStatus(hrasconn, status); });
}

static_assert(std::is_same_v<decltype(&WRAPPER_RasEnumConnections), pcs::RasEnumConnectionsFunc>);
static_assert(std::is_same_v<decltype(&WRAPPER_RasGetConnectStatus), pcs::RasGetConnectStatusFunc>);

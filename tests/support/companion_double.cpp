// A test double of the dial-up companion, built as a library of its own and
// loaded in its place. It reports what the script file
// $PCS_COMPANION_DOUBLE_FOLDER/script says at the moment of each call, and
// appends each call to $PCS_COMPANION_DOUBLE_FOLDER/calls ("enum", or
// "status <hrasconn>"), so that a test can change the connections while the
// watch runs and see what it was asked. tests/support/dial_up_double.h writes
// the script; its lines are
//   result <n>                                  the enumeration's result
//   count <n>                                   the count reported
//   record <hrasconn> <state> <status result> <device type to the line's end>
// Built without the status export when PCS_DOUBLE_WITHOUT_STATUS_EXPORT is
// defined.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pcs/env/ras_companion.h"

#if defined(_WIN32)
#define PCS_DOUBLE_EXPORT extern "C" __declspec(dllexport)
#else
#define PCS_DOUBLE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

struct Record {
  uint32_t hrasconn = 0;
  uint32_t state = 0;
  uint32_t statusResult = 0;
  std::string deviceType;
};

struct Script {
  std::optional<uint32_t> result;
  std::optional<uint32_t> count;
  std::vector<Record> records;
};

std::string Folder() {
  const char* folder = std::getenv("PCS_COMPANION_DOUBLE_FOLDER");
  return folder != nullptr ? std::string(folder) : std::string();
}

void LogCall(const std::string& call) {
  const std::string folder = Folder();
  if (folder.empty()) return;
  std::ofstream(folder + "/calls", std::ios::app) << call << '\n';
}

Script ReadScript() {
  Script script;
  const std::string folder = Folder();
  if (folder.empty()) return script;
  std::ifstream in(folder + "/script");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword;
    words >> keyword;
    if (keyword == "result") {
      uint32_t value = 0;
      if (words >> value) script.result = value;
    } else if (keyword == "count") {
      uint32_t value = 0;
      if (words >> value) script.count = value;
    } else if (keyword == "record") {
      Record record;
      if (!(words >> record.hrasconn >> record.state >> record.statusResult)) continue;
      words.get();  // the one space before the device type
      std::getline(words, record.deviceType);
      script.records.push_back(record);
    }
  }
  return script;
}

uint32_t Enumerate(pcs::RASCONN* connections, uint32_t* size, uint32_t* count) {
  LogCall("enum");
  if (size == nullptr || count == nullptr) return pcs::RAS_ERROR_INVALID_PARAMETER;
  if (connections != nullptr && connections->dwSize != sizeof(pcs::RASCONN)) {
    return pcs::RAS_ERROR_INVALID_SIZE;
  }
  const Script script = ReadScript();
  const size_t room = connections != nullptr ? *size / sizeof(pcs::RASCONN) : 0;
  const uint32_t result =
      script.result.value_or(script.records.size() > room ? pcs::RAS_ERROR_BUFFER_TOO_SMALL : 0u);
  if (result == 0) {
    // Never past the room, whatever count is reported.
    const size_t filled = std::min(room, script.records.size());
    for (size_t i = 0; i < filled; ++i) {
      pcs::RASCONN& out = connections[i];
      std::memset(&out, 0, sizeof out);
      out.dwSize = sizeof(pcs::RASCONN);
      out.hrasconn = script.records[i].hrasconn;
      const std::string& type = script.records[i].deviceType;
      std::memcpy(out.szDeviceType, type.data(), std::min(type.size(), sizeof out.szDeviceType));
    }
  }
  *count = script.count.value_or(static_cast<uint32_t>(script.records.size()));
  *size = static_cast<uint32_t>(script.records.size() * sizeof(pcs::RASCONN));
  return result;
}

#ifndef PCS_DOUBLE_WITHOUT_STATUS_EXPORT
uint32_t Status(uint32_t hrasconn, pcs::RASCONNSTATUS* status) {
  LogCall("status " + std::to_string(hrasconn));
  if (status == nullptr) return pcs::RAS_ERROR_INVALID_PARAMETER;
  if (status->dwSize != sizeof(pcs::RASCONNSTATUS)) return pcs::RAS_ERROR_INVALID_SIZE;
  for (const Record& record : ReadScript().records) {
    if (record.hrasconn != hrasconn) continue;
    if (record.statusResult != 0) return record.statusResult;
    status->rasconnstate = record.state;
    return 0;
  }
  return pcs::RAS_ERROR_INVALID_HANDLE;
}
#endif

}  // namespace

PCS_DOUBLE_EXPORT uint32_t WRAPPER_RasEnumConnections(pcs::RASCONN* connections, uint32_t* size,
                                                      uint32_t* count) {
  return Enumerate(connections, size, count);
}

#ifndef PCS_DOUBLE_WITHOUT_STATUS_EXPORT
PCS_DOUBLE_EXPORT uint32_t WRAPPER_RasGetConnectStatus(uint32_t hrasconn,
                                                       pcs::RASCONNSTATUS* status) {
  return Status(hrasconn, status);
}
#endif

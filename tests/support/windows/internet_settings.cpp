#include "tests/support/internet_settings.h"

#include <windows.h>

#include <cstdint>

namespace pcs::testing {
namespace {

constexpr char kConnections[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr char kValue[] = "DefaultConnectionSettings";

// The record's fields: a version, a count of changes, the kind of settings,
// then three counted texts (the proxy, the hosts that go straight, a PAC
// file's address).
constexpr uint32_t kVersion = 0x46;
constexpr uint32_t kDirect = 1;
constexpr uint32_t kThroughProxy = 2;
constexpr uint32_t kAutoConfig = 4;

void Append(std::vector<unsigned char>* record, uint32_t number) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&number);
  record->insert(record->end(), bytes, bytes + sizeof number);
}

void Append(std::vector<unsigned char>* record, const std::string& text) {
  Append(record, static_cast<uint32_t>(text.size()));
  record->insert(record->end(), text.begin(), text.end());
}

bool Write(const std::vector<unsigned char>& record) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const LONG written =
      RegSetValueExA(key, kValue, 0, REG_BINARY, record.data(), static_cast<DWORD>(record.size()));
  RegCloseKey(key);
  return written == ERROR_SUCCESS;
}

// The record for settings of that kind, with its three texts.
std::vector<unsigned char> Record(uint32_t kind, const std::string& proxy,
                                  const std::string& bypass, const std::string& autoConfig) {
  static uint32_t changes = 0;
  std::vector<unsigned char> record;
  Append(&record, kVersion);
  Append(&record, ++changes);
  Append(&record, kind);
  Append(&record, proxy);
  Append(&record, bypass);
  Append(&record, autoConfig);
  // Windows keeps room after the texts that holds nothing here.
  record.insert(record.end(), 32, 0);
  return record;
}

}  // namespace

InternetSettings::InternetSettings() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kConnections, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return;
  }
  DWORD size = 0;
  if (RegQueryValueExA(key, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
    saved_.resize(size);
    hadSettings_ =
        RegQueryValueExA(key, kValue, nullptr, nullptr, saved_.data(), &size) == ERROR_SUCCESS;
    saved_.resize(size);
  }
  RegCloseKey(key);
}

InternetSettings::~InternetSettings() {
  if (hadSettings_) {
    Write(saved_);
    return;
  }
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kConnections, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    RegDeleteValueA(key, kValue);
    RegCloseKey(key);
  }
}

bool InternetSettings::Set(const std::string& proxy, const std::string& bypass) {
  return Write(Record(proxy.empty() ? kDirect : kDirect | kThroughProxy, proxy, bypass, ""));
}

bool InternetSettings::SetAutoConfig(const std::string& url) {
  return Write(Record(kDirect | kAutoConfig, "", "", url));
}

}  // namespace pcs::testing

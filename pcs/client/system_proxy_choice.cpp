#include "pcs/client/system_proxy_choice.h"

#include <string_view>

namespace pcs {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view lead) {
  if (text.size() < lead.size()) return false;
  for (size_t i = 0; i < lead.size(); ++i) {
    const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (a != lead[i]) return false;
  }
  return true;
}

// The entry the system means: the "http=" one of a list that names schemes,
// else the first.
std::string_view ChosenEntry(std::string_view list) {
  std::string_view first;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find_first_of("; \t\r\n", at);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view entry = list.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    if (StartsWithNoCase(entry, "http=")) return entry.substr(5);
    if (first.empty() && entry.find('=') == std::string_view::npos) first = entry;
  }
  return first;
}

bool ReadPort(std::string_view digits, uint32_t* port) {
  if (digits.empty() || digits.size() > 5) return false;
  uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = value;
  return true;
}

}  // namespace

int ReadSystemProxy(const char* answer, SystemProxyChoice* choice, const char** cause) {
  *choice = SystemProxyChoice();
  *cause = "the system's proxy setting cannot be read";
  if (answer == nullptr) return 0;
  std::string_view entry = ChosenEntry(answer);
  if (entry.empty()) return 0;
  if (StartsWithNoCase(entry, "direct://")) return 1;
  const size_t scheme = entry.find("://");
  if (scheme != std::string_view::npos) {
    if (!StartsWithNoCase(entry, "http://")) {
      *cause = "the system names a proxy that is not an HTTP proxy";
      return 0;
    }
    entry.remove_prefix(scheme + 3);
  }
  entry = entry.substr(0, entry.find('/'));
  const size_t at = entry.rfind('@');
  if (at != std::string_view::npos) entry.remove_prefix(at + 1);

  std::string_view host = entry;
  uint32_t port = 80;
  const size_t bracket = entry.rfind(']');
  const size_t colon = entry.rfind(':');
  if (!entry.empty() && entry.front() == '[') {
    if (bracket == std::string_view::npos) return 0;
    host = entry.substr(0, bracket + 1);
    const std::string_view rest = entry.substr(bracket + 1);
    if (!rest.empty() && (rest.front() != ':' || !ReadPort(rest.substr(1), &port))) return 0;
  } else if (colon != std::string_view::npos) {
    host = entry.substr(0, colon);
    if (!ReadPort(entry.substr(colon + 1), &port)) return 0;
  }
  if (host.empty() || host == "[]") return 0;
  for (const char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return 0;
  }
  ByteString copy(host.data(), static_cast<uint32_t>(host.size()));
  if (copy.Length() != host.size()) {
    *cause = "no memory for the system's proxy";
    return 0;
  }
  choice->direct = false;
  choice->host = static_cast<ByteString&&>(copy);
  choice->port = port;
  return 1;
}

}  // namespace pcs

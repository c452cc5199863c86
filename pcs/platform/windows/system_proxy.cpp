// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <cstdio>
#include <cwchar>
#include <string>

#include "pcs/platform/backend.h"

namespace pcs::platform::backend {
namespace {

// Text longer than the area is cut, and the result still ends in a zero.
void Say(char* area, const char* text) { std::snprintf(area, kSystemProxyTextArea, "%s", text); }

// Reads the thread's last error, so it must be called before anything else can overwrite that of
// the failed call.
void SayError(char* area, const char* what) {
  std::snprintf(area, kSystemProxyTextArea, "%s (error %lu)", what,
                static_cast<unsigned long>(GetLastError()));
}

std::wstring Wide(const char* text) {
  // The length counts the closing zero: "abc" gives 4, and the resize below brings the string back
  // to 3. Text that cannot be converted gives an empty string.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), length);
  wide.resize(static_cast<size_t>(length - 1));
  return wide;
}

// 1 with the text in the area, 0 when it does not fit.
int Narrow(const wchar_t* text, char* area) {
  // The closing zero is converted and counted too, so even an empty text gives 1 and counts as
  // success.
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, area,
                                         static_cast<int>(kSystemProxyTextArea), nullptr, nullptr);
  return length > 0 ? 1 : 0;
}

// The strings the system hands out are freed with GlobalFree.
struct GlobalText {
  wchar_t* text = nullptr;
  ~GlobalText() {
    if (text != nullptr) GlobalFree(text);
  }
};

struct SessionHold {
  HINTERNET session = nullptr;
  ~SessionHold() {
    if (session != nullptr) WinHttpCloseHandle(session);
  }
};

// Compares the whole text, ignoring case. A "*" first tries to match nothing, then takes one
// character more at a time: for "a*c" and "abc" it fails on the empty run, takes "b", and the "c"
// then matches.
bool Matches(const wchar_t* pattern, const wchar_t* text) {
  if (*pattern == L'\0') return *text == L'\0';
  if (*pattern == L'*')
    return Matches(pattern + 1, text) || (*text != L'\0' && Matches(pattern, text + 1));
  return *text != L'\0' && towlower(*pattern) == towlower(*text) && Matches(pattern + 1, text + 1);
}

// The host of "http://host:port/" and the host with its port.
void HostOf(const std::wstring& url, std::wstring* host, std::wstring* hostAndPort) {
  size_t begin = url.find(L"://");
  begin = begin == std::wstring::npos ? 0 : begin + 3;
  const size_t end = url.find(L'/', begin);
  *hostAndPort = url.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin);
  // Only a colon after the closing bracket starts a port: "[::1]:80" gives the host "[::1]", while
  // "[::1]" alone stays whole.
  const size_t colon = hostAndPort->rfind(L':');
  const size_t bracket = hostAndPort->rfind(L']');
  *host = colon != std::wstring::npos && (bracket == std::wstring::npos || colon > bracket)
              ? hostAndPort->substr(0, colon)
              : *hostAndPort;
}

// The manual settings' list of hosts that go straight: entries separated by
// semicolons or blanks, "*" matching any run, "<local>" every name without a dot.
bool Bypassed(const wchar_t* list, const std::wstring& url) {
  if (list == nullptr) return false;
  std::wstring host;
  std::wstring hostAndPort;
  HostOf(url, &host, &hostAndPort);
  const std::wstring entries(list);
  size_t at = 0;
  while (at < entries.size()) {
    size_t end = entries.find_first_of(L"; \t\r\n", at);
    if (end == std::wstring::npos) end = entries.size();
    std::wstring entry = entries.substr(at, end - at);
    at = end + 1;
    // Separators in a row, as in "a; b", leave empty entries between them.
    if (entry.empty()) continue;
    const size_t scheme = entry.find(L"://");
    // The entry's scheme is dropped, not compared, so the entry holds for URLs of every scheme.
    if (scheme != std::wstring::npos) entry = entry.substr(scheme + 3);
    if (_wcsicmp(entry.c_str(), L"<local>") == 0) {
      // An IPv6 address has no dot either; its colons keep it from passing as a local name.
      if (host.find(L'.') == std::wstring::npos && host.find(L':') == std::wstring::npos) {
        return true;
      }
      continue;
    }
    // An entry with a port is compared with the host and port as the URL writes them, one without
    // with the host alone. A final bracket means that the colons belong to an IPv6 address.
    const bool withPort = entry.rfind(L':') != std::wstring::npos && entry.back() != L']';
    if (Matches(entry.c_str(), withPort ? hostAndPort.c_str() : host.c_str())) return true;
  }
  return false;
}

}  // namespace

int SystemProxyAnswer(const char* url, char* answer, char* cause) {
  const std::wstring wideUrl = Wide(url);
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) {
    // No settings at all is a system without a proxy.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) {
      Say(answer, "direct://");
      return 1;
    }
    SayError(cause, "the proxy settings could not be read");
    return 0;
  }
  // The three strings are the caller's to free; held from here on, they are released on every
  // return below.
  GlobalText autoConfigUrl{config.lpszAutoConfigUrl};
  GlobalText manual{config.lpszProxy};
  GlobalText bypass{config.lpszProxyBypass};

  if (config.fAutoDetect || autoConfigUrl.text != nullptr) {
    SessionHold hold;
    hold.session = WinHttpOpen(L"PCS/1.00", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0);
    if (hold.session == nullptr) {
      SayError(cause, "WinHTTP could not be opened");
      return 0;
    }
    WINHTTP_AUTOPROXY_OPTIONS options{};
    // A configured PAC address takes precedence: detection over DHCP and DNS runs only when there
    // is none.
    if (autoConfigUrl.text != nullptr) {
      options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = autoConfigUrl.text;
    } else {
      options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (WinHttpGetProxyForUrl(hold.session, wideUrl.c_str(), &options, &info)) {
      GlobalText proxy{info.lpszProxy};
      GlobalText proxyBypass{info.lpszProxyBypass};
      // An automatic answer without a named proxy means a direct connection and is final; the
      // manual settings are not looked at.
      if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || proxy.text == nullptr) {
        Say(answer, "direct://");
        return 1;
      }
      if (!Narrow(proxy.text, answer)) {
        Say(cause, "the automatic proxy's answer is too long");
        return 0;
      }
      return 1;
    }
    // A detection that finds nothing leaves the manual settings in force; a
    // PAC file that cannot be had or run is a failure.
    if (autoConfigUrl.text != nullptr && manual.text == nullptr) {
      SayError(cause, "the proxy's PAC file gave no answer");
      return 0;
    }
  }

  // Reached without automatic settings, or when they gave no answer and the check above did not
  // end the call.
  if (manual.text == nullptr || Bypassed(bypass.text, wideUrl)) {
    Say(answer, "direct://");
    return 1;
  }
  if (!Narrow(manual.text, answer)) {
    Say(cause, "the proxy setting is too long");
    return 0;
  }
  return 1;
}

}  // namespace pcs::platform::backend

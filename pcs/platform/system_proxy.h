// pcs/platform/system_proxy.h
//
// Which proxy the system's own settings choose for a URL: on Linux libproxy
// (the environment's http_proxy, HTTP_PROXY and no_proxy, the desktop's
// settings, PAC files where its plugins are installed), on Windows the
// user's proxy settings, with automatic detection and PAC files through
// WinHTTP. Safe to call from many threads at once; the call waits for the
// system as long as it takes.
#pragma once

#include <cstdint>

namespace pcs::platform {

// Room for the answer and for the cause of a failure, NUL included.
inline constexpr uint32_t kSystemProxyTextArea = 1024;

// 1 with the system's choice as text in `answer`: "direct://" for none, else
// the proxy as the system writes it ("http://host:port" on Linux; "host:port"
// or a list such as "http=host:port;https=host:port" on Windows). 0 when the
// system could not tell, with why in `cause`. Both areas hold
// kSystemProxyTextArea bytes; a longer answer fails.
int SystemProxyFor(const char* url, char* answer, char* cause);

}  // namespace pcs::platform

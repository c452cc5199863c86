// pcs/platform/system_proxy.h
//
// Which proxy the system's own settings choose for a URL: on Linux libproxy
// (the environment's http_proxy, HTTP_PROXY and no_proxy, the desktop's
// settings, PAC files where its plugins are installed), on Windows the
// user's proxy settings, with automatic detection and PAC files through
// WinHTTP. Safe to call from many threads at once.
#pragma once

#include <cstdint>

namespace pcs::platform {

// Room for the answer and for the cause of a failure, NUL included.
inline constexpr uint32_t kSystemProxyTextArea = 1024;

// 1 with the system's choice as text in `answer`: "direct://" for none, else
// the proxy as the system writes it ("http://host:port" on Linux; "host:port"
// or a list such as "http=host:port;https=host:port" on Windows). 0 when the
// system could not tell, with why in `cause`. Both areas hold
// kSystemProxyTextArea bytes; a longer answer fails. Waits for the system as
// long as it takes.
int SystemProxyFor(const char* url, char* answer, char* cause);

// The same question on a thread of its own, so that its caller can wait for
// it in steps and give it up at any moment: the system's call may wait for a
// PAC file or a detection for as long as the network likes.
struct SystemProxyLookupObject;
using SystemProxyLookupHandle = SystemProxyLookupObject*;

// Starts asking about the URL. Null when the URL is null or no lookup could
// be started (no memory, no thread).
SystemProxyLookupHandle SystemProxyLookupStart(const char* url);

// Waits at most limitMs for the lookup (0 only looks). 1 with the answer, -1
// with the cause, as SystemProxyFor gives them; 0 not yet, both areas left
// alone. A blocking point: the thread may be ended here (the handle is then
// still the caller's to end).
int SystemProxyLookupWait(SystemProxyLookupHandle lookup, int32_t limitMs, char* answer,
                          char* cause);

// Gives the lookup up and frees the handle; one still running finishes on its
// own thread, which then drops its answer and frees what it used. Never a
// point at which the calling thread is ended. A null handle is ignored.
void SystemProxyLookupEnd(SystemProxyLookupHandle lookup);

}  // namespace pcs::platform

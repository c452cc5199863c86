// pcs/client/system_proxy_choice.h
//
// The system's answer to "which proxy serves this URL", read: straight, or an
// HTTP proxy's host and port. Accepted forms: "direct://"; "http://host:port"
// or "host:port" (a user and password before an "@" are left out, "[v6]"
// hosts keep their brackets, a missing port is 80); and lists of such
// entries separated by ";" or blanks, of which the first is taken, or the
// "http=" entry where entries name their scheme.
#pragma once

#include <cstdint>

#include "pcs/common/byte_string.h"

namespace pcs {

struct SystemProxyChoice {
  bool direct = true;
  ByteString host;
  uint32_t port = 0;
};

// 1 with the choice; 0 when the text is none of the forms above (a proxy of
// another kind, such as socks://, included), with why in `cause` (a constant
// text), or when memory ran out.
int ReadSystemProxy(const char* answer, SystemProxyChoice* choice, const char** cause);

}  // namespace pcs

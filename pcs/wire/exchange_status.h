// pcs/wire/exchange_status.h
//
// The outcome of one request/reply exchange, as the reply head was judged. The
// caller presets STATUS_FAILED; reading the head only ever overwrites it.
#pragma once

#include <cstdint>

namespace pcs {

enum ExchangeStatus : int32_t {
  STATUS_CONTINUE = 0,         // 100: another status line follows
  STATUS_OK = 1,               // 200 from a server whose Server header is PCS_VERSION
  STATUS_PROXY_AUTH = 2,       // 407: the proxy wants (other) credentials
  STATUS_BAD_PLUGIN_NAME = 3,  // 500 "Bad_Plugin_Name": no service of that name
  STATUS_BAD_VERSION = 4,      // 500 "Bad_Version", or 200 from another Server
  STATUS_FAILED = 5,           // anything else
};

}  // namespace pcs

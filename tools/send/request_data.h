// tools/send/request_data.h
//
// The bytes pcs-send sends: the DATA argument as it is, the contents of the
// file that "@FILE" names, or all of standard input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/send/send_command_line.h"

namespace pcs::tools {

// The most bytes pcs-send sends in one request.
inline constexpr uint32_t kMostDataBytes = 64u << 20;

// Reads the data the options name. True with every byte in `data`; false with
// `data` empty and a line for the user in `error` when the file or standard
// input cannot be read or holds more than kMostDataBytes.
bool ReadRequestData(const SendOptions& options, std::vector<uint8_t>* data, std::string* error);

}  // namespace pcs::tools

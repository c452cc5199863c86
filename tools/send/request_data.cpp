/*
 * Collects the bytes of a request from the argument, a file or standard input. ReadRequestData
 * picks the source, and ReadStream reads the latter two in blocks up to the same limit.
 */
#include "tools/send/request_data.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pcs/platform/standard_stream.h"

namespace pcs::tools {
namespace {

bool ReadStream(std::FILE* stream, const std::string& name, std::vector<uint8_t>* data,
                std::string* error) {
  uint8_t block[65536];
  for (;;) {
    const size_t count = std::fread(block, 1, sizeof block, stream);
    // Checked before the block is added, so data does not grow past the limit. Exactly 64 MiB
    // (67108864 bytes) passes, and one byte more fails.
    if (data->size() + count > kMostDataBytes) {
      *error = name + " holds more than the " + std::to_string(kMostDataBytes >> 20) +
               " MiB that one request may carry";
      return false;
    }
    data->insert(data->end(), block, block + count);
    // A short block means the end or an error, and ferror below tells which.
    if (count < sizeof block) break;
  }
  if (std::ferror(stream) != 0) {
    *error = "cannot read " + name + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool ReadRequestData(const SendOptions& options, std::vector<uint8_t>* data, std::string* error) {
  data->clear();
  bool read = true;
  switch (options.source) {
    case SendOptions::Data::kArgument:
      data->assign(options.data.begin(), options.data.end());
      break;
    case SendOptions::Data::kFile: {
      std::FILE* file = std::fopen(options.data.c_str(), "rb");
      if (file == nullptr) {
        *error = "cannot read " + options.data + ": " + std::strerror(errno);
        return false;
      }
      read = ReadStream(file, options.data, data, error);
      std::fclose(file);
      break;
    }
    case SendOptions::Data::kStandardInput:
      // Set before the first read, because Windows would otherwise translate line ends in the
      // data.
      platform::SetStreamBinary(platform::kStandardInput);
      if (platform::StreamIsTerminal(platform::kStandardInput) == 1) {
        std::fputs("pcs-send: reading the data from the terminal; end it with Ctrl-D\n", stderr);
      }
      read = ReadStream(stdin, "standard input", data, error);
      break;
  }
  // A failure midway leaves the blocks read so far, which must not pass for a whole request.
  if (!read) data->clear();
  return read;
}

}  // namespace pcs::tools

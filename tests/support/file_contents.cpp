/*
 * Moves bytes between a string and a file in binary mode, so line endings are not translated.
 */
#include "tests/support/file_contents.h"

#include <fstream>
#include <iterator>

namespace pcs::testing {

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream that did not open yields no characters, hence the empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace pcs::testing

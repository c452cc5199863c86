#include "tools/send/password_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pcs/pcs_client.h"
#include "tools/send/credential_prompt.h"

namespace pcs::tools {

bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
  WipeText(password);
  const bool standardInput = path == "-";
  const std::string name = standardInput ? "standard input" : path;
  std::FILE* file = standardInput ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot read the proxy password from " + name + ": " + std::strerror(errno);
    return false;
  }
  // Unbuffered, so that no copy of the password stays in the stream's buffer
  // and nothing past its line is taken from standard input; room for the
  // longest password and a CR is made at once, so that growing leaves no copy
  // behind either.
  std::setvbuf(file, nullptr, _IONBF, 0);
  password->reserve(PCS_PROXY_TEXT_SIZE);
  bool tooLong = false;
  for (int c = std::fgetc(file); c != EOF && c != '\n'; c = std::fgetc(file)) {
    if (password->size() < PCS_PROXY_TEXT_SIZE) {
      password->push_back(static_cast<char>(c));
    } else {
      tooLong = true;
    }
  }
  const bool failed = std::ferror(file) != 0;
  const int readError = errno;
  if (!standardInput) std::fclose(file);
  if (!password->empty() && password->back() == '\r') password->pop_back();
  if (failed) {
    WipeText(password);
    *error = "cannot read the proxy password from " + name + ": " + std::strerror(readError);
    return false;
  }
  if (tooLong || password->size() >= PCS_PROXY_TEXT_SIZE) {
    WipeText(password);
    *error = "the proxy password in " + name + " is longer than " +
             std::to_string(PCS_PROXY_TEXT_SIZE - 1) + " characters";
    return false;
  }
  return true;
}

}  // namespace pcs::tools

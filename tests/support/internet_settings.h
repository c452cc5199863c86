// tests/support/internet_settings.h
//
// The current user's proxy settings as Windows keeps them (the Internet
// Settings' DefaultConnectionSettings, which WinHTTP reads for the user),
// set by a test and put back as they were when the object goes. Windows only;
// every process of the user sees them, so one test at a time may set them.
#pragma once

#include <string>
#include <vector>

namespace pcs::testing {

class InternetSettings {
 public:
  InternetSettings();  // keeps what is there
  ~InternetSettings();
  InternetSettings(const InternetSettings&) = delete;
  InternetSettings& operator=(const InternetSettings&) = delete;

  // Every URL through `proxy` ("host:port", or a list such as
  // "http=host:port;https=host:port"), but for the hosts in `bypass`
  // (entries separated by ";"); an empty proxy: straight. False when the
  // settings could not be written.
  bool Set(const std::string& proxy, const std::string& bypass = "");
  // Every URL as the PAC file at `url` says. False as above.
  bool SetAutoConfig(const std::string& url);

 private:
  bool hadSettings_ = false;
  std::vector<unsigned char> saved_;
};

}  // namespace pcs::testing

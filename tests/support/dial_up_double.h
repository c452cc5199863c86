// tests/support/dial_up_double.h
//
// Puts the library's dial-up watch on ground the test controls, in any test
// executable: whether the dial-up service ("rasapi32.dll") counts as
// installed, which file is loaded as the companion ("pcs.dll"), and what the
// companion's test double reports, changed at any moment while the watch
// runs. It also tells what the double was asked and whether a companion file
// is loaded in the process. One object at a time; while it lives, the dial-up
// service is installed and the companion is the double with no connection
// until the test says otherwise, and its end puts the platform's own lookups
// back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pcs/env/ras_companion.h"
#include "tests/support/resource_census.h"

namespace pcs::testing {

// One connection the double lists.
struct DialUpConnection {
  uint32_t hrasconn = 0;
  // Up to 17 bytes are reported; a type of 17 leaves no terminator.
  std::string deviceType = "modem";
  uint32_t state = RASCS_Connected;
  // Nonzero: the status call for this connection fails with it.
  uint32_t statusResult = 0;
};

struct DialUpScript {
  std::vector<DialUpConnection> connections = {};
  // The enumeration's result; unset: 0, or RAS_ERROR_BUFFER_TOO_SMALL when
  // the connections do not fit the room offered.
  std::optional<uint32_t> result = std::nullopt;
  // The count reported; unset: the number of connections listed. Records are
  // filled in only on result 0, and never more than fit the room.
  std::optional<uint32_t> count = std::nullopt;
};

class DialUpDouble {
 public:
  enum class Companion {
    kDouble,               // the double, both exports
    kDoubleWithoutStatus,  // the double without WRAPPER_RasGetConnectStatus
    kReal,                 // the library's own companion (reads PCS_SYSFS_ROOT)
    kMissing,              // a file that does not exist
  };

  DialUpDouble();
  ~DialUpDouble();
  DialUpDouble(const DialUpDouble&) = delete;
  DialUpDouble& operator=(const DialUpDouble&) = delete;

  void SetDialUpServiceInstalled(bool installed);
  void UseCompanion(Companion companion);

  // What the double reports from its next call on.
  void Script(const DialUpScript& script);

  // The calls the double has served: enumerations, and the handles it was
  // asked the status of, in order.
  int Enumerations() const;
  std::vector<uint32_t> StatusCalls() const;

  // The absolute path of a companion's file.
  static std::string PathOf(Companion companion);
  // Whether that file is loaded in the process now.
  static bool IsLoaded(Companion companion) { return LibraryFileIsLoaded(PathOf(companion)); }

  // Whether the shared library file at path is mapped into the process now.
  static bool LibraryFileIsLoaded(const std::string& path);

 private:
  std::vector<std::string> Calls() const;

  ScratchFolder folder_;
};

}  // namespace pcs::testing

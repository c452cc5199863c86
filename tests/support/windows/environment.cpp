// environment.h on Windows: the C run time's environment, which updates the
// process's own as well. An empty value removes a variable there, so an
// empty one is kept by the system's environment alone.
#include "tests/support/environment.h"

#include <windows.h>

#include <cstdlib>

namespace pcs::testing {

void SetEnvironment(const char* name, const char* value) {
  _putenv_s(name, value);
  SetEnvironmentVariableA(name, value);
}

void UnsetEnvironment(const char* name) {
  _putenv_s(name, "");
  SetEnvironmentVariableA(name, nullptr);
}

}  // namespace pcs::testing

/*
 * Passes straight through to setenv and unsetenv; setting replaces a value already there.
 */
#include "tests/support/environment.h"

#include <cstdlib>

namespace pcs::testing {

void SetEnvironment(const char* name, const char* value) { setenv(name, value, 1); }

void UnsetEnvironment(const char* name) { unsetenv(name); }

}  // namespace pcs::testing

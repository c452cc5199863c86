// tests/support/environment.h
//
// Sets and removes variables of the process's environment, as the library
// and the programs it loads read them (getenv), on every system.
#pragma once

namespace pcs::testing {

void SetEnvironment(const char* name, const char* value);
void UnsetEnvironment(const char* name);

}  // namespace pcs::testing

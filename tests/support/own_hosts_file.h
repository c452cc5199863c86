// tests/support/own_hosts_file.h
//
// Names of the test's own: the body runs in a child process with a mount
// namespace of its own, in which /etc/hosts is replaced by the given text, so
// that a name can have exactly the loopback addresses a test wants (of both
// families, in its order) without a resolver and without touching the
// machine's file.
#pragma once

#include <functional>
#include <string>

namespace pcs::testing {

// Runs body in such a child and answers what it returned (0 for success, by
// the caller's convention, at most 127). Below 0 when the child could not be
// set up (-2: no mount namespace, -4: the hosts file not replaced) or did not
// end within timeoutMs (-5, the child is then killed). The body must not use
// the test framework's assertions: only its result comes back.
// The caller must run no other thread (a server's, say) when it calls: the
// child is forked, and the thread sanitizer refuses to start threads in a
// child of a process with several.
int RunWithHostsFile(const std::string& hosts, const std::function<int()>& body,
                     int timeoutMs = 60000);

}  // namespace pcs::testing

// tests/support/silent_resolver.h
//
// A name resolver that never answers, for tests of what a slow lookup does to
// a connect. The body runs in a child process of its own, in mount and network
// namespaces of its own: only loopback exists there, a UDP socket on
// 127.0.0.1:53 takes every query and answers none, and /etc/resolv.conf names
// that address alone. So every name not in /etc/hosts is looked up for the
// resolver's whole time-out, and no query leaves the machine.
#pragma once

#include <functional>
#include <string>

namespace pcs::testing {

// Runs body in such a child and answers what it returned (0 for success, by
// the caller's convention). Below 0 when the child could not be set up
// (-2: no namespaces, -3: no resolver socket, -4: resolv.conf not replaced)
// or did not end within timeoutMs (-5, the child is then killed). The body
// must not use the test framework's assertions: only its result comes back.
// The caller must run no other thread (a server's, say) when it calls: the
// child is forked, and the thread sanitizer refuses to start threads in a
// child of a process with several.
int RunWithSilentResolver(const std::function<int()>& body, int timeoutMs = 60000);

// What a result of RunWithSilentResolver below 0 means.
std::string SilentResolverProblem(int result);

}  // namespace pcs::testing

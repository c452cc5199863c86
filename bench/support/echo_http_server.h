// bench/support/echo_http_server.h
//
// A loopback HTTP server for end-to-end benchmarks that is meant never to be
// what limits them: one epoll loop per thread, each on its own listening
// socket of one shared port (SO_REUSEPORT). It reads each connection's request
// up to the end of its Content-Length body, answers with the 200 Echo reply
// for "hello" as the reference server would, in one send, and closes. It runs
// in a process of its own, so that a client's CPU figures leave it out.
#pragma once

namespace pcs::bench {

// Listens on 127.0.0.1 at a free port, prints the port and a line end on
// standard output, and serves until the process is ended. 1 when it could not
// listen.
int RunEchoHttpServer(int threads);

}  // namespace pcs::bench

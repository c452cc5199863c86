// pcs/platform/linux/system_sockets.h
//
// The system's socket interface, for the portable code that reads and writes
// the socket records both systems share (system_address.h), and for the
// backend's own socket calls. Nothing outside pcs/platform includes this.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

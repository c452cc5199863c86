// pcs/platform/platform.h
//
// The platform layer: every call the library makes into the operating system.
// Its interface is the headers in this folder, one concept each; the code
// both systems share is in this folder's .cpp files, written once, and each
// system's backend (linux/, windows/) holds only what calls that system,
// reached through backend.h. The socket records that both systems' socket
// interfaces share are read and written once too (system_address.h), against
// the one header a backend lends the shared code, its system_sockets.h; no
// shared file calls the system. Above this layer nothing includes a system
// header.
//
// How its functions answer, unless a header says otherwise for one of them:
// - A function that makes something answers its handle, or null when it
//   failed (memory included); nothing is left behind.
// - A function that does one thing answers 1 when it was done and 0 when it
//   was not, with nothing changed; so does a predicate (1 true, 0 false). A
//   close or free of a null handle answers 0, except SocketClose, for which
//   nothing open is as good as closed (1).
// - A function with three outcomes answers 1 done (ready, connected, found),
//   0 not yet (the time limit passed, or still under way) and -1 failed or
//   never will be (a wait on a socket closed meanwhile, a refused connect, a
//   name with no address). Only the waits that can wait for something that
//   will not come have the -1; SemaphoreWait answers 1 or 0.
// - A transfer (send, receive, peek, a question at the terminal) answers the
//   count of bytes it moved, -1 on failure; any other negative answer is a
//   constant of its header that says why nothing was moved (kSocketWouldBlock
//   for a non-blocking socket that would have to wait; -2 for an answer at
//   the terminal too long for its buffer).
// - A function that tells a value (a length, a port, an id) answers it, or
//   the value its header names for "cannot be told": 0, or -1 where 0 is a
//   value (FileLength).
// - Nothing throws across the interface; the end of a thread (thread.h) is
//   the one unwinding that passes through it.
#pragma once

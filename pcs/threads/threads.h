// pcs/threads/threads.h
//
// The library's threads and how they meet: ThreadLib's registry and its
// synchronous send, receive and reply, the semaphore and the readers-writer
// lock, the thread-safe message table, and the service framework (Service,
// MService) on top of them.
//
// How the functions of this folder answer: 1 for success or yes, 0 for
// failure or no; a thread id or a request number, where 0 is never one and
// means failure; a count, a bucket or a ThreadState as it is; a message
// copied out, the empty ServiceMessage when there is none. Nothing throws.
//
// Results the design fixes otherwise, kept as they are:
// - Semaphore::Close answers nonzero, not necessarily 1, when it succeeded.
// - ReadWriteLock's four operations always answer 1.
// - A service's SendCommand answers the reply value, whatever the handler
//   chose, or 0 when the send failed: a reply of 0 cannot be told from a
//   failure, and a sender released unanswered gets its own request code.
//   Start answers the start command's reply; MService::Stop answers 1 for a
//   service that is not started.
// - HandleRequest, Manager_StartUp and Manager_ShutDown answer what each
//   service defines (a reply, or a worker's exit code); only a 0 from
//   Manager_StartUp has a meaning to the framework: the start is refused.
#pragma once

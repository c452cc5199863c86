// pcs/threads/thread_lib.h
//
// The library's threads: made held, named, started once, suspended and ended,
// kept in a process-wide registry by thread id, and talking by synchronous
// send, receive and reply. A sender blocks until the receiver (or a thread
// replying for it) answers, or until the receiver is retired, which releases
// it with its own block unchanged. Senders are received oldest first.
//
// Every operation answers 1 or 0, or a thread id where 0 means failure;
// nothing throws. Init comes first; Send, Receive, Reply and ReplyFor must be
// called by a registered thread (made by Create, or registered by Init or
// Attach). A thread must not send to itself (Send fails).
//
// Every thread made by Create runs inside an entry wrapper: an exception that
// escapes its function is reported to the system log as one error record of
// the source "ThreadLib", event id 0, with the text
// "ThreadLib::Thread Exception::" followed by the thread's name, and the thread
// then ends with exit code 0. Processor faults are not caught.
//
// Terminate and Suspend follow pcs/platform/thread.h: a thread is ended at its
// next blocking point (Send and Receive are such points) and Terminate returns
// once it has ended; a suspended thread makes no further progress through the
// library's waits until it is ended. Both refuse threads registered by Init or
// Attach, and Terminate refuses the calling thread.
//
// Thread ids are ThreadLib's own, not the kernel's: a new thread never gets
// the id of one that was made or registered before it, until 2^32 - 1 ids
// have been given; then they start again, passing over those still
// registered. A host thread gets its id when it first registers and keeps it
// from then on, through every Detach and Attach. An id left over from an
// ended thread therefore names nothing.
#pragma once

#include <cstdint>

#include "pcs/threads/message_block.h"

namespace pcs {

// A created thread's function; its result becomes the thread's exit code.
using ThreadFunc = uint32_t (*)(void* argument);

enum ThreadState : int32_t {
  THREAD_ENDED = 0,            // ended, terminated, or not registered
  THREAD_CREATED = 1,          // made by Create, not yet resumed
  THREAD_READY = 2,            // running, not blocked in message passing
  THREAD_SEND_BLOCKED = 3,     // in a receiver's send queue
  THREAD_RECEIVE_BLOCKED = 4,  // waiting in Receive for a sender
  THREAD_REPLY_BLOCKED = 5,    // received, waiting for the reply
};

namespace ThreadLib {

inline constexpr uint32_t kBucketCount = 1999;

// The registry bucket of a thread id: ((id >> 3) * 2654435761 mod 2^32) mod 1999.
uint32_t Bucket(uint32_t id);

// The calling thread's id: 0 until it is made by Create or first registered.
uint32_t CurrentId();

// Makes the registry and registers the calling thread; its id, or 0.
uint32_t Init();
// Releases the registry and every record that no running thread of the
// library still uses; 1. Only after the library's threads have ended.
int Cleanup();

// Registers the calling thread; 0 when it was registered already or memory ran out.
int Attach();
// Retires the calling thread's record; 0 when it has none, or was made by Create.
int Detach();

// A new held thread that will run entry(argument) once resumed; its id, or 0.
uint32_t Create(ThreadFunc entry, void* argument);
// The same, named with a copy of name from the start, as SetName would name
// it, without a second trip through the global lock; unnamed when memory for
// the copy ran out.
uint32_t Create(ThreadFunc entry, void* argument, const char* name);
// Starts a thread made by Create; only once, and never a suspended one.
int Resume(uint32_t id);
int Suspend(uint32_t id);
int Terminate(uint32_t id);
// Gives the thread a copy of name; 0 when it is not registered or memory ran
// out (the thread is then unnamed).
int SetName(uint32_t id, const char* name);

// The replying thread's id (the sender's own when the receiver was retired
// before it answered), or 0.
uint32_t Send(uint32_t receiverId, MessageBlock* block);
// Waits for a sender; the sender's id, with its peerId, value and args in
// the block, or 0 when nothing was received.
uint32_t Receive(MessageBlock* block);
// Answers a sender that the caller has received: the block's value and args
// go to the sender, with the caller's id as peerId.
int Reply(uint32_t senderId, MessageBlock* block);
// Reply on behalf of the receiver that received the sender.
int ReplyFor(uint32_t senderId, uint32_t receiverId, MessageBlock* block);

// Every send is a request with a number of its own (never 0). The number of
// the request that senderId has pending with receiverId (queued or received,
// not yet answered), or 0 when it waits for nothing from that receiver.
uint32_t PendingRequest(uint32_t senderId, uint32_t receiverId);
// ReplyFor, but only while the sender still waits on that very request: an
// answer meant for a request that has been answered already never lands on the
// sender's next one. 0 when it is not pending any more (or request is 0).
int ReplyForRequest(uint32_t senderId, uint32_t receiverId, uint32_t request, MessageBlock* block);

// What the registry knows, for diagnostics and tests: the state
// (THREAD_ENDED when not registered), and the name copied into buffer (cut
// to fit, NUL-terminated; 0 when the thread is not registered or unnamed).
ThreadState State(uint32_t id);
int GetName(uint32_t id, char* buffer, uint32_t size);

}  // namespace ThreadLib
}  // namespace pcs

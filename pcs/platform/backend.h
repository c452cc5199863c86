// pcs/platform/backend.h
//
// The calls the portable half of this layer (pcs/platform/*.cpp) makes into
// the system's backend (pcs/platform/linux or pcs/platform/windows). Each
// backend defines every function here; each does only what the system must
// do, and the logic both systems share stays in the portable file that calls
// it. Nothing outside pcs/platform includes this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pcs/platform/file.h"
#include "pcs/platform/hash.h"
#include "pcs/platform/name_lookup.h"
#include "pcs/platform/semaphore.h"
#include "pcs/platform/semaphore_object.h"
#include "pcs/platform/socket.h"
#include "pcs/platform/socket_object.h"
#include "pcs/platform/system_proxy.h"
#include "pcs/platform/terminal.h"
#include "pcs/platform/thread.h"
#include "pcs/platform/typed_line.h"

namespace pcs::platform::backend {

// socket_startup.cpp: the start and stop of the system's socket layer that
// SocketStartUp and SocketCleanUp count. 1 when started; 0 when the system
// refused, which counts no start.
int SocketLayerStart();
void SocketLayerStop();

// debug_output.cpp: the trace channel's two ends. The debugger sees every
// text that no sink took (where the system has a debugger channel); standard
// error takes the texts only when tracing is wanted. StandardErrorWrite
// writes at most `length` bytes with one call: the count written, 0 or less
// on failure.
void DebuggerWrite(const char* text);
long StandardErrorWrite(const char* text, size_t length);

// file_mapping.cpp: the length of a regular file on disk, or -1 when the file
// is not one or its length cannot be read. MapView maps the first `size`
// bytes for reading and writing, shared with the file: the view, or null;
// UnmapView removes it.
int64_t MappableLength(FileHandle file);
void* MapView(FileHandle file, size_t size);
void UnmapView(void* view, size_t size);

// file.cpp, for a name that is neither null nor empty and a file that is not
// null; results as those of file.h.
//
// FileOpenNamed opens as FileCreateNew (kNew) or the FileOpen function of that
// name does, kAppend positioned at the start; FileToEnd moves to the file's
// end (1, or 0). FileRelease closes the file and frees the handle, never a
// point at which the thread is ended. FileUnlinkOpen takes the name from the
// open file when it still names it; FileRemove deletes the named file.
enum class FileOpening { kNew, kRead, kWrite, kAppend, kReadWrite };
FileHandle FileOpenNamed(const char* name, FileOpening opening);
int FileToEnd(FileHandle file);
void FileRelease(FileHandle file);
int FileUnlinkOpen(FileHandle file, const char* name);
int FileRemove(const char* name);
// FileResize sets the length, with its disk reserved or, without `reserve`,
// sparse; FileReserveRange reserves a range within the length. FileSizeOf,
// FileDiskUsed and FileIsRegular read the length, the disk held and the kind
// of file.
int FileResize(FileHandle file, int32_t length, bool reserve);
int FileReserveRange(FileHandle file, int64_t offset, int64_t length);
int64_t FileSizeOf(FileHandle file);
int64_t FileDiskUsed(FileHandle file);
int FileIsRegular(FileHandle file);

// dynamic_library.cpp: the system's loader. LibraryOpen loads a library by
// its file name or path without any error shown to the person at the
// machine: the loader's handle, or null. LibrarySymbol is null when the
// library has no such function.
void* LibraryOpen(const char* file);
void LibraryClose(void* loaded);
void (*LibrarySymbol(void* loaded, const char* name))();
// 1 when the two names a library is asked for by are the same to the system.
int LibraryNamesMatch(const char* name, const char* other);
// The file name the companion library was built with.
const char* CompanionFileName();
// The folder of the module that holds this code (the PCS library, or the
// program when PCS is linked into it) with its final separator, in at most
// `room` bytes; 0 when it cannot be told.
int OwnModuleFolder(char* folder, size_t room);
// The dial-up service as the system has it: 1 present without a library to
// load, 0 absent, -1 a library to load as any other. A stand-in file a test
// named instead is there when DialUpStandInPresent answers 1.
int DialUpServiceWithoutLibrary();
int DialUpStandInPresent(const char* file);
// The longest path the system takes, without its NUL: below 4096.
size_t LongestPath();

// socket.cpp: the system's side of a socket endpoint. Results are those of
// the socket.h operation each serves, unless said otherwise.
//
// SocketExtrasMake gives the endpoint what the backend keeps beside its
// socket (1, or 0 when that failed); SocketExtrasFree frees it, also after a
// failed make.
int SocketExtrasMake(SocketObject* endpoint);
void SocketExtrasFree(SocketObject* endpoint);
// A new TCP stream socket of the family (IPv6 alone for kSocketIPv6), not inherited by child
// processes, with out-of-band data not inline and small writes sent at once; kNoSystemSocket on
// failure. Linux makes it non-blocking when asked; Windows sockets are non-blocking to the system
// in any case (see SocketAttach).
SystemSocket SocketMake(int nonBlocking, int32_t family);
// Releases a system socket; 1, or 0 when the system refused. Never a point at
// which the thread is ended.
int SocketRelease(SystemSocket socket);
// Ties a fresh socket to the endpoint before it is put in; 1, or 0.
int SocketAttach(SocketObject* endpoint, SystemSocket socket);
// Under the endpoint's lock: a socket has been put in (SocketReset), or a
// close has come and the socket must wake every user (SocketShutDown).
void SocketReset(SocketObject* endpoint);
void SocketShutDown(SocketObject* endpoint);
// Sets the system's blocking mode where the system socket has one; 1 or 0.
int SocketSetMode(SystemSocket socket, int nonBlocking);
// Starts a connect; a blocking one on Windows also waits for its outcome.
int SocketConnectTo(const SocketUse& use, const SocketAddress& address, uint16_t port);
// Waits for the connect under way: 1 writable without a sign of failure, 0
// not yet within the limit, -1 failed.
int SocketAwaitConnect(const SocketUse& use, int32_t limitMs);
// Whether SocketAwaitConnect's 1 is a completed connect for certain, with no
// error pending and a peer, so that neither needs asking.
bool SocketAwaitConnectIsFinal();
// Waits until a receive (readable) or send would not block: 1, 0 when the
// limit passed, -1 when the wait failed or the socket was closed.
int SocketAwait(const SocketUse& use, bool readable, int32_t limitMs);
bool SocketHasPeer(SystemSocket socket);
// The error pending on the socket, which it clears; 0 for none.
int SocketPendingError(SystemSocket socket);
// One send, receive or peek of at most INT32_MAX bytes, as the owner's mode
// wants it: the count, -1 on failure, or kSocketWouldBlock.
int32_t SocketSendOnce(const SocketUse& use, const void* data, uint32_t length);
int32_t SocketSendPiecesOnce(const SocketUse& use, const SocketPiece* pieces, uint32_t count);
int32_t SocketReceiveOnce(const SocketUse& use, void* buffer, uint32_t length, bool peek);
int SocketBindListen(SystemSocket socket, const SocketAddress& address, uint16_t port,
                     int32_t backlog);
uint16_t SocketPortOf(SystemSocket socket);
// The next connection on a listening socket, as the owner's mode wants it;
// kNoSystemSocket when there is none or the accept failed.
SystemSocket SocketAcceptNext(const SocketUse& use);

// semaphore.cpp: a semaphore with what its backend needs to put waiters to
// sleep, made in `room`, or null (the room is then free again). Ended by
// SemaphoreEnd once no release is under way; the room is the caller's.
// SemaphoreSleep waits, after the count could not be taken at once and past
// the thread's blocking point, until it takes a count (1) or timeoutMs
// (kWaitForever: none) passes (0). SemaphoreWake wakes one sleeper, called
// after the count was raised. SemaphoreYield lets other threads run while a
// release lets go.
SemaphoreObject* SemaphoreMake(int32_t initialCount, int32_t maximumCount, SemaphoreRoom* room);
void SemaphoreEnd(SemaphoreObject* semaphore);
int SemaphoreSleep(SemaphoreObject* semaphore, uint32_t timeoutMs);
void SemaphoreWake(SemaphoreObject* semaphore);
void SemaphoreYield();

// thread.cpp, on objects that are not the pseudo-handle's: ThreadMake makes
// a held thread for ThreadCreateHeld (its result). ThreadLock and ThreadUnlock
// take and give the object's lock; ThreadFree frees the object once its last
// reference has gone. ThreadLetGo lets a held thread go on, once its start has
// become kRun or kNever. ThreadSendEnd, under the lock, asks a started thread
// that has not ended to end and marks it `ending`; ThreadAwaitEnd, without the
// lock, waits until the thread has ended (1, or 0 when the wait failed), a
// point at which the caller may be ended. ThreadCurrent is the calling
// thread's object, null for a thread not made here.
ThreadObject* ThreadMake(ThreadEntry entry, void* argument, uint32_t* id);
void ThreadLock(ThreadObject* t);
void ThreadUnlock(ThreadObject* t);
void ThreadFree(ThreadObject* t);
void ThreadLetGo(ThreadObject* t);
void ThreadSendEnd(ThreadObject* t);
int ThreadAwaitEnd(ThreadObject* t);
ThreadObject* ThreadCurrent();

// name_lookup.cpp, for a host that is neither null nor empty:
// NameServiceReady is 1 once the system's resolver may be called.
// DottedIPv4 reads a dotted address without a lookup (1, or 0 when the host
// is not one); LiteralIPv6 reads an IPv6 address in its text form, without
// brackets (1, or 0). ResolveAll waits for the resolver and gives at most
// `room` addresses of the family (kSocketIPv4 or kSocketIPv6; 0: both) in its
// order: their count, 0 for none.
int NameServiceReady();
int DottedIPv4(const char* host, uint32_t* address);
int LiteralIPv6(const char* text, SocketAddress* address);
uint32_t ResolveAll(const char* host, int32_t family, SocketAddress* out, uint32_t room);
// Runs NameLookupRun(lookup) on a thread of its own that nobody waits for and
// that takes none of the host's signals: 1, or 0 when no thread could be made.
// NameLookupRun, of the portable half, does the lookup and lets go of the
// thread's share of it.
int NameLookupThreadStart(NameLookupHandle lookup);
void NameLookupRun(NameLookupHandle lookup);

// terminal.cpp: the program's terminal, or null when it has none
// (TerminalMake); all `length` bytes written to it (1, or 0);
// TerminalReadLine shows the question (when not null) and gives the bytes
// typed to `line` until it ends, with the terminal hiding them when echo is 0
// (TerminalAsk's result); TerminalCancel ends a read under way and every later
// one; TerminalFree closes the terminal.
TerminalHandle TerminalMake();
int TerminalWriteAll(TerminalHandle terminal, const char* text, size_t length);
int32_t TerminalReadLine(TerminalHandle terminal, const char* question, int echo, TypedLine* line);
void TerminalCancel(TerminalHandle terminal);
void TerminalFree(TerminalHandle terminal);

// hash.cpp: the digest of `count` bytes (bytes not null) into `digest`
// (room for kHashMaxLength): its length, or 0 when the system failed.
uint32_t HashDigest(HashAlgorithm algorithm, const void* bytes, uint32_t count, uint8_t* digest);

// system_proxy.cpp, for a URL that is not null and two cleared areas of
// kSystemProxyTextArea bytes: 1 with the system's choice in `answer`, 0 with
// why not in `cause`.
int SystemProxyAnswer(const char* url, char* answer, char* cause);

}  // namespace pcs::platform::backend

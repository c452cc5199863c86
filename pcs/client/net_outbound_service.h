// pcs/client/net_outbound_service.h
//
// The service that carries the host's requests to the PCS server. Every
// OP_SEND gets a worker of its own: it registers a connection and a cancel
// signal, answers the submitting thread with its own thread id, connects to
// the server or the proxy, runs one exchange (asking the host for proxy
// credentials and trying again while the host asks for it), and ends the
// request with exactly one final record to the request's callback: the reply,
// sent by the exchange, or a failure with its code. The worker then destroys
// the request and releases what it registered, also when a host callback
// throws or the worker is ended.
//
// Commands are sent with CMD_SERVICE and an argument list whose first word is
// the operation; each one, cancel and query included, runs on a worker of its
// own. Submit carries a request as OP_SEND does, but hands it to its worker
// straight from the submitting thread, past the front desk.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "pcs/client/proxy_digest_sessions.h"
#include "pcs/pcs_client.h"
#include "pcs/threads/m_service.h"
#include "pcs/threads/message_queue.h"
#include "pcs/threads/read_write_lock.h"
#include "pcs/threads/semaphore.h"
#include "pcs/threads/service_request.h"
#include "pcs/wire/socket_connection.h"

namespace pcs {

inline constexpr int32_t CMD_SERVICE = 2;
inline constexpr uintptr_t OP_SEND = 101;        // second word: the CPCSRequest*
inline constexpr uintptr_t OP_CANCEL = 102;      // second word: a worker's thread id
inline constexpr uintptr_t OP_QUERY_BUSY = 103;  // no second word

// The commands' own arguments by name, read before the handler replies.
// A sender lays them out by giving them to SendCommand after the operation.
struct SendArgs {
  static constexpr size_t kRequest = CommandArgs::kFirstArgument;
  static CPCSRequest* Request(const uintptr_t* args) {
    return reinterpret_cast<CPCSRequest*>(args[kRequest]);
  }
};
struct CancelArgs {
  static constexpr size_t kWorker = CommandArgs::kFirstArgument;
  static uint32_t Worker(const uintptr_t* args) { return static_cast<uint32_t>(args[kWorker]); }
};

// A connection attempt looks at the cancel signal once a step while it waits
// for its limit (kDesignConnectLimitMs unless the request carries its own).
inline constexpr uint32_t kConnectStepMs = 250;

class NetOutboundService : public MService {
 public:
  // Workers read the settings and the link state of the library's service
  // manager.
  NetOutboundService();
  // Neither stops the service nor frees the connection table: stop it first.
  ~NetOutboundService() override = default;

  int32_t HandleRequest(uint32_t senderId, int32_t code, const uintptr_t* args) override;

  // The id of the worker that took the request, listed with its connection
  // and cancel signal and started, and that now owns the request; 0 when no
  // worker could take it (the service does not run, or memory or a thread ran
  // out), with the request still the caller's and no record sent. The caller
  // need not be registered with ThreadLib.
  uint32_t Submit(CPCSRequest* request);
  // Makes the connection table; 0 refuses the start.
  int32_t Manager_StartUp() override;
  // Ends every worker still registered and releases its connection and
  // signal, then the table. 1.
  int32_t Manager_ShutDown() override;

  // Serves one request on the calling worker, which owns it from now on and
  // destroys it before returning: 1 after a delivered reply, else 0, with
  // exactly one final record sent either way.
  int32_t ProcessRequest(CPCSRequest* request, SocketConnection* connection, Semaphore* cancel);

  // A fresh connection and cancel signal for the worker, listed under its id.
  // 1, or 0 with both outputs null and nothing listed.
  int RegisterWorker(uint32_t id, SocketConnection** connection, Semaphore** cancel);
  // Takes the worker's record out and releases its connection and signal, once
  // no cancel uses them any more. 1 when the record was found and released.
  int UnregisterWorker(uint32_t id);
  // The same for the key of a worker's record (its id's 4 bytes), which needs
  // no memory: what a worker made at its start takes its record out for sure.
  int Unregister(const ByteBuffer& key);
  // The listed connection or signal of a worker, or null. The record stays;
  // the address is good only while the worker is registered.
  SocketConnection* FindConnection(uint32_t id);
  Semaphore* FindCancelSignal(uint32_t id);
  // Releases the worker's cancel signal and closes its connection. 1 when
  // both were found.
  int CancelRequest(uint32_t id);
  // 1 while at least one worker is registered.
  int IsBusy();

 private:
  ServiceMessage FindRecord(uint32_t id);
  // Sends the final failure record, after one trace line with the cause in
  // words (the code's own meaning when no cause is given).
  int32_t Fail(const CPCSRequest& request, int32_t code, const char* cause = nullptr);

  std::atomic<MessageQueue*> connections_{nullptr};
  // Shared by a cancel while it uses a worker's connection and signal; a
  // worker that unregisters takes it exclusive once, after its record is out
  // of the table, so that it never frees what a cancel still touches.
  ReadWriteLock cancelling_;
  // The proxies that asked for Digest credentials.
  ProxyDigestSessions digests_;
};

}  // namespace pcs

// pcs/pcs_client.h  (installed as <pcs/pcs_client.h>)
//
// The PCS client library as a host application sees it: the one header a host
// includes. A host implements IPCSHost, owns one CPCSManager, starts the
// library once with PCS_Init and hands it request bodies with PCS_Send. Each
// request travels on a library thread of its own as one HTTP/1.0 POST to the
// host's PCS server (straight, or through an HTTP proxy); its outcome comes
// back later, on that thread, as OnPCSReply or OnPCSFailure.
//
//   class MyHost : public IPCSHost {
//    public:
//     const char* GetServer() override { return "pcs.example.org"; }
//     const char* GetServiceName() override { return "Echo"; }
//     uint32_t GetServerPort() override { return 80; }
//     CPCSManager* GetPCSManager() override { return &manager_; }
//     void OnPCSReply(PCS_CALLBACKSTRUCT* r) override {
//       // r->reply.pData / r->reply.nDataLen are valid only during this call.
//     }
//     void OnPCSFailure() override {}
//     CPCSManager manager_;
//   };
//
//   MyHost host;
//   if (host.manager_.PCS_Init(&host) == 0) { /* the library did not start */ }
//   if (host.manager_.PCS_Send("hello") != 0) { /* not taken; no callback follows */ }
//
// Rules for the host:
// - The host object and its manager must outlive every request in flight.
// - Every text the host passes in is copied before the call returns.
// - OnPCSReply and OnPCSFailure run on library threads, several at once when
//   several requests are in flight; they must be safe for that. The record and
//   the reply body it points to live only while the callback runs.
// - Per request: any number of PCS_REASON_PROXYAUTH records, then any number of
//   PCS_REASON_PROGRESS records, then exactly one PCS_REASON_REPLY or
//   PCS_REASON_FAILURE record.
// - There is no stop call; destroying the manager does not stop the library.
#pragma once

#include <atomic>
#include <cstdint>

// The records, codes and export macros shared with the C interface.
#include "pcs/pcs.h"

// One request on its way to the library. It owns its texts and body (each a
// heap block made with new[]) and releases them when destroyed. It belongs
// to its creator until PCSSubmit accepts it, then to the library, which
// destroys it after its final callback record.
class PCS_API CPCSRequest {
 public:
  CPCSRequest() = default;
  CPCSRequest(const CPCSRequest&) = delete;
  CPCSRequest& operator=(const CPCSRequest&) = delete;
  virtual ~CPCSRequest();

  uint32_t nPort = 80;                 // TCP port of the server
  char* pszHost = nullptr;             // host name or dotted address of the server
  char* pszServiceName = nullptr;      // name of the service on the server
  PCS_CALLBACK pfnCallback = nullptr;  // null: the default callback of the settings
  void* pUserData = nullptr;           // passed back in every record about this request
  uint8_t* pData = nullptr;            // the request body
  uint32_t nDataLen = 0;               // number of body bytes
};

// ---- Library entries ------------------------------------------------------

// Starts the library with the settings (copied). 1 running, 0 failed or a null
// block. While the library runs, 1 at once and the new block is ignored.
PCS_API int PCSStart(PCS_INITSTRUCT* settings);

// Hands a request to the library and blocks until a worker has taken it and is
// ready to serve it. The worker's thread id, after which the library owns the
// request and sends it exactly one final record (reason 0 or 2), preceded by
// any reason 1 and 4 records, all on the worker's thread. 0 when the request is
// null, the library is not running or no worker could take it: the request
// stays with the caller and no record follows. Once it is taken, its records
// may come, its final record among them, before this returns, and the
// request may be destroyed already: the caller touches it no more.
PCS_API uint32_t PCSSubmit(CPCSRequest* request);

// Aborts the connection of the request served by the worker with that id, if
// there is one; that request then ends with its final record. 1 when the
// cancel was handed to the library, 0 for id 0 or a library that does not run.
// A worker id is never given to another worker: a cancel sent after its
// request's final record ends nothing.
PCS_API int PCSCancel(uint32_t workerThreadId);

// ---- The host's side ------------------------------------------------------

class CPCSManager;

// Implemented by the host. The library calls these and nothing else.
class IPCSHost {
 public:
  virtual ~IPCSHost() = default;
  // Server host name or dotted address, read at every PCS_Send; never null.
  virtual const char* GetServer() = 0;
  // Name of the service on the server, read at every PCS_Send; never null.
  virtual const char* GetServiceName() = 0;
  // TCP port of the server, read at every PCS_Send.
  virtual uint32_t GetServerPort() = 0;
  // The host's manager, through which replies reach the host.
  virtual CPCSManager* GetPCSManager() = 0;
  // A reply arrived (reason PCS_REASON_REPLY): the record as the library gave it.
  virtual void OnPCSReply(PCS_CALLBACKSTRUCT* record) = 0;
  // A request failed (reason PCS_REASON_FAILURE); the code is not passed on.
  virtual void OnPCSFailure() = 0;
};

// The host's handle on the library. It holds no lock of its own; its host is
// set by PCS_Init.
class PCS_API CPCSManager {
 public:
  CPCSManager() = default;
  CPCSManager(const CPCSManager&) = delete;
  CPCSManager& operator=(const CPCSManager&) = delete;
  virtual ~CPCSManager() = default;

  // Starts the library on a permanent network, with DispatchCallback as the
  // default callback. Nonzero: the library runs; 0: it failed to start. A
  // second call replaces the host and keeps the settings already in force.
  int PCS_Init(IPCSHost* host);

  // Sends the text (up to its NUL) to the host's server and service. 0: a
  // worker took the request and exactly one OnPCSReply or OnPCSFailure will
  // follow; -1: it was not taken and nothing follows. Call PCS_Init first.
  int PCS_Send(const char* text);

  // The callback the manager gives the library: routes a record by its reason
  // to the host that pUserData names (null: the record is dropped).
  static void DispatchCallback(PCS_CALLBACKSTRUCT* record);

 private:
  std::atomic<IPCSHost*> host_{nullptr};
};

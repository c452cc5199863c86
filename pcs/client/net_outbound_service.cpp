#include "pcs/client/net_outbound_service.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "pcs/client/connection_record.h"
#include "pcs/client/limited_request.h"
#include "pcs/client/pcs_trace.h"
#include "pcs/client/service_manager.h"
#include "pcs/client/system_proxy_choice.h"
#include "pcs/common/allocation.h"
#include "pcs/common/byte_buffer.h"
#include "pcs/platform/debug_output.h"
#include "pcs/platform/system_proxy.h"
#include "pcs/platform/thread.h"
#include "pcs/threads/thread_lib.h"
#include "pcs/wire/callback_record.h"
#include "pcs/wire/digest_authorization.h"
#include "pcs/wire/exchange.h"
#include "pcs/wire/host_callback.h"
#include "pcs/wire/http_request.h"

namespace pcs {
namespace {

constexpr char kServiceName[] = "NetOutboundService";
constexpr char kShutDownName[] = "NetOutboundService::Manager_ShutDown()";
// Room for a credential text in the record, its NUL not counted.
constexpr size_t kCredentialLength = PCS_PROXY_TEXT_SIZE - 1;

ByteBuffer IdKey(uint32_t id) { return ByteBuffer(&id, sizeof id); }

bool IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

// Whether the request has been cancelled: its signal given (and left given,
// for whoever looks next) or its connection closed for good.
bool Cancelled(Semaphore* cancel, const SocketConnection& connection) {
  if (cancel->Wait(0)) {
    cancel->Release();
    return true;
  }
  return connection.WasClosed() != 0;
}

// A worker's connection and signal are closed before they are freed.
void Release(SocketConnection* connection) {
  if (connection == nullptr) return;
  connection->Close();
  delete connection;
}

void Release(Semaphore* signal) {
  if (signal == nullptr) return;
  signal->Close();
  delete signal;
}

struct Releaser {
  void operator()(SocketConnection* connection) const { Release(connection); }
  void operator()(Semaphore* signal) const { Release(signal); }
};

// Waits until no cancel still uses a connection or signal taken out of the
// table. Runs on clean-up paths, so it must not be where the thread ends.
void WaitOutCancels(ReadWriteLock* cancelling) {
  platform::ThreadEndDeferral deferral;
  const WriteHold wait(cancelling);
}

// A registered worker's record, taken out and released on every way out of
// the handler: a return, an exception from a host callback, or an end.
class Registration {
 public:
  Registration(NetOutboundService* service, const ByteBuffer& key) : service_(service), key_(key) {}
  ~Registration() {
    platform::ThreadEndDeferral deferral;
    service_->Unregister(key_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  NetOutboundService* service_;
  const ByteBuffer& key_;
};

// The request a worker owns, destroyed however the worker leaves.
struct RequestDeleter {
  void operator()(CPCSRequest* request) const {
    platform::ThreadEndDeferral deferral;
    delete request;
  }
};
using OwnedRequest = std::unique_ptr<CPCSRequest, RequestDeleter>;

// The final record of a request that failed.
void ReportFailure(PCS_CALLBACK callback, void* userData, int32_t code) {
  PCS_CALLBACKSTRUCT record;
  CallbackRecord::Failure(&record, userData).nResult = code;
  CallHost(callback, &record);
}

// A text into a credential field of the record: cut to fit, NUL-terminated.
void PutCredential(char (&field)[PCS_PROXY_TEXT_SIZE], const ByteString& text) {
  std::memset(field, 0, sizeof field);
  if (text.Text() != nullptr) std::strncpy(field, text.Text(), kCredentialLength);
}

// A credential field as the host left it: up to its NUL, at most the room's
// length. 0 when memory ran out for a copy that is not empty.
int TakeCredential(const char (&field)[PCS_PROXY_TEXT_SIZE], ByteString* copy) {
  const auto length = static_cast<uint32_t>(strnlen(field, kCredentialLength));
  *copy = ByteString(field, length);
  return length == 0 || copy->Length() != 0 ? 1 : 0;
}

// A request on its way to a worker of its own from the submitting thread:
// the worker's connection and signal are listed under its id before it
// runs, and taken out again when the work goes, however the worker leaves.
class SendWork final : public MService::DirectWork {
 public:
  SendWork(NetOutboundService* service, CPCSRequest* request)
      : service_(service), request_(request) {}
  ~SendWork() override {
    platform::ThreadEndDeferral deferral;
    if (registered_) service_->Unregister(key_);
    // Left here only by a worker ended before it began.
    delete request_;
  }

  int Prepare(uint32_t workerId) override {
    // Made before the record is listed, so that taking it out again needs
    // no memory.
    key_ = IdKey(workerId);
    if (key_.Length() == 0 || !service_->RegisterWorker(workerId, &connection_, &cancel_)) {
      return 0;
    }
    registered_ = true;
    return 1;
  }

  void Unprepare() override {
    if (registered_) service_->Unregister(key_);
    registered_ = false;
  }

  int32_t Run() override {
    CPCSRequest* request = request_;
    request_ = nullptr;
    return service_->ProcessRequest(request, connection_, cancel_);
  }

  // The request goes back to its submitter, untouched.
  void GiveBack() { request_ = nullptr; }

 private:
  NetOutboundService* service_;
  CPCSRequest* request_;
  ByteBuffer key_;
  SocketConnection* connection_ = nullptr;
  Semaphore* cancel_ = nullptr;
  bool registered_ = false;
};

// What a code means when the worker knows no more about the cause.
const char* CodeCause(int32_t code) {
  switch (code) {
    case PCS_ERR_BADREQUEST:
      return "incomplete request";
    case PCS_ERR_OFFLINE:
      return "the network link is down";
    case PCS_ERR_CONNECT:
      return "no connection";
    case PCS_ERR_ABORTED:
      return "cancelled, or the connection is gone";
    case PCS_ERR_BADVERSION:
      return "the server refused the protocol version, or is not a PCS server";
    case PCS_ERR_BADPLUGIN:
      return "the server has no such service";
    case PCS_ERR_PROXYAUTH:
      return "the proxy asked for credentials";
    default:
      return "the exchange failed";
  }
}

// One line for the trace about a request that failed: where it went, its
// code, and the cause in words.
void TellFailure(const CPCSRequest& request, int32_t code, const char* cause) {
  char line[512];
  std::snprintf(line, sizeof line, "PCS request to %.200s:%u service \"%.100s\" failed (%d): %s\n",
                request.pszHost != nullptr ? request.pszHost : "",
                static_cast<unsigned>(request.nPort),
                request.pszServiceName != nullptr ? request.pszServiceName : "",
                static_cast<int>(code), cause != nullptr ? cause : CodeCause(code));
  platform::WriteDebugOutput(line);
}

// Why an exchange that ended without a judged status failed, from what its
// connection last saw.
void DescribeBrokenExchange(const SocketConnection& connection, char* text, size_t size) {
  const auto bytes = static_cast<unsigned long long>(connection.BytesReceived());
  switch (connection.LastReceiveEnd()) {
    case ReceiveEnd::kTimedOut:
      std::snprintf(text, size, "timed out waiting for reply byte %llu", bytes + 1);
      return;
    case ReceiveEnd::kPeerClosed:
      std::snprintf(text, size, "the server closed the connection at reply byte %llu", bytes);
      return;
    case ReceiveEnd::kBroken:
      std::snprintf(text, size, "connection reset at reply byte %llu", bytes);
      return;
    case ReceiveEnd::kNone:
      break;
  }
  std::snprintf(text, size, "the reply could not be read (%llu bytes came)", bytes);
}

// How a proxy is named among those that asked for Digest.
ByteString ProxyName(const ByteString& host, uint32_t port) {
  char decimal[16];
  std::snprintf(decimal, sizeof decimal, ":%u", static_cast<unsigned>(port));
  return host + decimal;
}

// Fills the dialogue with the answer to the proxy's kept Digest challenge.
// 1 when the proxy asked for Digest, 0 when it never did (the Basic token
// of the credentials goes out as always); -1 when the answer could not be
// made, which must not fall back to sending the password in the clear.
int AnswerDigest(ProxyDigestSessions* digests, const ByteString& proxy, const CPCSRequest& request,
                 const ByteString& user, const ByteString& password, ProxyDialogue* dialogue) {
  DigestChallenge challenge;
  uint32_t nonceCount = 0;
  const int asked = digests->NextUse(proxy, &challenge, &nonceCount);
  if (asked <= 0) return asked;
  dialogue->replacesBasic = true;
  if (user.Length() == 0 && password.Length() == 0) return 1;
  const ByteString uri = RequestUri(request);
  const ByteString clientNonce = NewClientNonce();
  if (uri.Length() == 0 || clientNonce.Length() == 0) return -1;
  dialogue->authorization =
      DigestAuthorization(challenge, user, password, "POST", uri, clientNonce, nonceCount);
  return dialogue->authorization.Length() != 0 ? 1 : -1;
}

// A system proxy lookup under way is given up on every way out, a worker
// that is ended while it waits for it included.
class PendingSystemProxy {
 public:
  explicit PendingSystemProxy(const char* url) : lookup_(platform::SystemProxyLookupStart(url)) {}
  ~PendingSystemProxy() { platform::SystemProxyLookupEnd(lookup_); }
  PendingSystemProxy(const PendingSystemProxy&) = delete;
  PendingSystemProxy& operator=(const PendingSystemProxy&) = delete;

  platform::SystemProxyLookupHandle Get() const { return lookup_; }

 private:
  platform::SystemProxyLookupHandle lookup_;
};

// Asks the system which proxy serves the request's URI, waiting in steps so
// that a lookup that hangs (a PAC file that never comes) holds the request no
// longer than its connect limit, and a cancel ends the wait. 0 with the
// choice; else the request's failure code: PCS_ERR_ABORTED when cancelled,
// PCS_ERR_CONNECT with the cause in the trace when the system could not tell
// in time or named what cannot be read. A late answer is dropped with the
// lookup.
int32_t AskTheSystem(const CPCSRequest& request, uint32_t limitMs, Semaphore* cancel,
                     const SocketConnection& connection, SystemProxyChoice* choice) {
  const ByteString uri = RequestUri(request);
  if (uri.Length() == 0) {
    PCSTrace("PCS: no proxy from the system: the request has no URI\n");
    return PCS_ERR_CONNECT;
  }
  const PendingSystemProxy lookup(uri.Text());
  if (lookup.Get() == nullptr) {
    PCSTrace("PCS: no proxy from the system for %s: the lookup could not be started\n", uri.Text());
    return PCS_ERR_CONNECT;
  }
  char answer[platform::kSystemProxyTextArea];
  char cause[platform::kSystemProxyTextArea];
  const auto start = std::chrono::steady_clock::now();
  int outcome = 0;
  for (;;) {
    if (Cancelled(cancel, connection)) return PCS_ERR_ABORTED;
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    const auto left = static_cast<long long>(limitMs) - tookMs;
    outcome = platform::SystemProxyLookupWait(
        lookup.Get(),
        static_cast<int32_t>(std::max(0LL, std::min<long long>(left, kConnectStepMs))), answer,
        cause);
    if (outcome != 0) break;
    if (left <= 0) {
      PCSTrace("PCS: no proxy from the system for %s: no answer within %u ms\n", uri.Text(),
               static_cast<unsigned>(limitMs));
      return PCS_ERR_CONNECT;
    }
  }
  if (outcome < 0) {
    PCSTrace("PCS: no proxy from the system for %s: %s\n", uri.Text(), cause);
    return PCS_ERR_CONNECT;
  }
  const char* unreadable = nullptr;
  if (!ReadSystemProxy(answer, choice, &unreadable)) {
    PCSTrace("PCS: no proxy from the system for %s: %s: \"%s\"\n", uri.Text(), unreadable, answer);
    return PCS_ERR_CONNECT;
  }
  return 0;
}

}  // namespace

NetOutboundService::NetOutboundService() : MService(kServiceName) {}

uint32_t NetOutboundService::Submit(CPCSRequest* request) {
  std::unique_ptr<SendWork> work(NewObject<SendWork>(this, request));
  if (work == nullptr) return 0;
  const uint32_t worker = StartWorker(work.get());
  if (worker == 0) {
    work->GiveBack();
    return 0;
  }
  work.release();  // the worker's now
  return worker;
}

int32_t NetOutboundService::HandleRequest(uint32_t senderId, int32_t code, const uintptr_t* args) {
  if (code == 0 || args == nullptr) return 0;
  // The argument list lives in the sender's frame: read it before any reply.
  const uintptr_t operation = CommandArgs::Operation(args);
  switch (operation) {
    case OP_SEND: {
      CPCSRequest* request = SendArgs::Request(args);
      const uint32_t self = ThreadLib::CurrentId();
      SocketConnection* connection = nullptr;
      Semaphore* cancel = nullptr;
      // Made before the record is listed, so that taking it out again needs
      // no memory: a record left behind would keep its connection for good.
      const ByteBuffer key = IdKey(self);
      if (key.Length() == 0 || !RegisterWorker(self, &connection, &cancel)) {
        ReplyWithValue(senderId, FrontDeskId(), 0);
        return 0;
      }
      const Registration registration(this, key);
      // Only a submitter that got the id has handed the request over.
      if (!ReplyWithValue(senderId, FrontDeskId(), static_cast<int32_t>(self))) return 0;
      return ProcessRequest(request, connection, cancel);
    }
    case OP_CANCEL: {
      const uint32_t target = CancelArgs::Worker(args);
      ReplyWithValue(senderId, FrontDeskId(), 1);
      return CancelRequest(target);
    }
    case OP_QUERY_BUSY: {
      const int busy = IsBusy();
      ReplyWithValue(senderId, FrontDeskId(), busy);
      return busy;
    }
    default:
      ReplyWithValue(senderId, FrontDeskId(), 0);
      return 0;
  }
}

int32_t NetOutboundService::Manager_StartUp() {
  auto* table = NewObject<MessageQueue>(ConnectionRecord::kFields);
  if (table == nullptr || !table->Ready()) {
    delete table;
    return 0;
  }
  delete connections_.exchange(table);
  return 1;
}

int32_t NetOutboundService::Manager_ShutDown() {
  ThreadLib::SetName(ThreadLib::CurrentId(), kShutDownName);
  MessageQueue* table = connections_.load();
  if (table == nullptr) return 1;
  std::unique_ptr<ServiceMessage[]> records;
  const uint32_t count = table->TakeAll(&records);
  // All are held still first, so that none goes on to start another connect
  // while the others are being ended.
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t id = ConnectionRecord::Worker(records[i]);
    if (id != 0) ThreadLib::Suspend(id);
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t id = ConnectionRecord::Worker(records[i]);
    if (id != 0) ThreadLib::Terminate(id);
  }
  WaitOutCancels(&cancelling_);
  for (uint32_t i = 0; i < count; ++i) {
    Release(ConnectionRecord::Connection(records[i]));
    Release(ConnectionRecord::CancelSignal(records[i]));
  }
  connections_ = nullptr;
  delete table;
  return 1;
}

int NetOutboundService::RegisterWorker(uint32_t id, SocketConnection** connection,
                                       Semaphore** cancel) {
  *connection = nullptr;
  *cancel = nullptr;
  MessageQueue* table = connections_.load();
  // Owned here until listed, so that nothing leaks if the worker is ended in
  // the table's lock.
  std::unique_ptr<SocketConnection, Releaser> made(NewObject<SocketConnection>());
  std::unique_ptr<Semaphore, Releaser> signal(NewObject<Semaphore>(0, 1));
  ServiceMessage record(ConnectionRecord::kFields);
  const bool listed = table != nullptr && made != nullptr && signal != nullptr &&
                      signal->Created() &&
                      ConnectionRecord::Fill(&record, id, made.get(), signal.get()) &&
                      table->Insert(static_cast<ServiceMessage&&>(record));
  if (!listed) return 0;
  *connection = made.get();
  *cancel = signal.get();
  // From here the record owns them.
  made.release();
  signal.release();
  return 1;
}

int NetOutboundService::UnregisterWorker(uint32_t id) {
  if (id == 0) return 0;
  return Unregister(IdKey(id));
}

int NetOutboundService::Unregister(const ByteBuffer& key) {
  MessageQueue* table = connections_.load();
  if (table == nullptr || key.Length() == 0) return 0;
  const ServiceMessage record = table->Remove(ConnectionRecord::kWorker, key);
  if (record.FieldCount() != ConnectionRecord::kFields) return 0;
  SocketConnection* connection = ConnectionRecord::Connection(record);
  Semaphore* signal = ConnectionRecord::CancelSignal(record);
  // A cancel that found the record before it left the table may still be
  // closing the connection or releasing the signal.
  WaitOutCancels(&cancelling_);
  Release(connection);
  Release(signal);
  return connection != nullptr && signal != nullptr ? 1 : 0;
}

ServiceMessage NetOutboundService::FindRecord(uint32_t id) {
  MessageQueue* table = connections_.load();
  if (id == 0 || table == nullptr) return ServiceMessage();
  return table->Find(ConnectionRecord::kWorker, IdKey(id));
}

SocketConnection* NetOutboundService::FindConnection(uint32_t id) {
  const ServiceMessage record = FindRecord(id);
  if (record.FieldCount() != ConnectionRecord::kFields) return nullptr;
  return ConnectionRecord::Connection(record);
}

Semaphore* NetOutboundService::FindCancelSignal(uint32_t id) {
  const ServiceMessage record = FindRecord(id);
  if (record.FieldCount() != ConnectionRecord::kFields) return nullptr;
  return ConnectionRecord::CancelSignal(record);
}

int NetOutboundService::CancelRequest(uint32_t id) {
  const ReadHold hold(&cancelling_);
  SocketConnection* connection = FindConnection(id);
  Semaphore* signal = FindCancelSignal(id);
  if (connection == nullptr || signal == nullptr) return 0;
  // The release ends a connect that waits on the signal; the close fails a
  // send or receive under way.
  signal->Release();
  connection->Close();
  return 1;
}

int NetOutboundService::IsBusy() {
  MessageQueue* table = connections_.load();
  return table != nullptr && table->Count() != 0 ? 1 : 0;
}

int32_t NetOutboundService::Fail(const CPCSRequest& request, int32_t code, const char* cause) {
  TellFailure(request, code, cause);
  ReportFailure(request.pfnCallback, request.pUserData, code);
  return 0;
}

int32_t NetOutboundService::ProcessRequest(CPCSRequest* submitted, SocketConnection* connection,
                                           Semaphore* cancel) {
  ServiceManager& manager = TheServiceManager();
  const PCS_INITSTRUCT& settings = manager.Settings();
  if (submitted == nullptr) {
    ReportFailure(settings.pfnCallback, settings.pUserData, PCS_ERR_BADREQUEST);
    return 0;
  }
  const OwnedRequest request(submitted);
  if (request->pfnCallback == nullptr) {
    request->pfnCallback = settings.pfnCallback;
    request->pUserData = settings.pUserData;
  }
  int32_t proxied = settings.bBehindProxy == 1 ? 1 : 0;
  if (request->nDataLen != 0 && request->pData == nullptr) {
    return Fail(*request, PCS_ERR_BADREQUEST);
  }
  if (IsEmpty(request->pszHost)) return Fail(*request, PCS_ERR_BADREQUEST);
  if (proxied && IsEmpty(settings.pszProxyHost)) return Fail(*request, PCS_ERR_BADREQUEST);
  if (connection == nullptr || cancel == nullptr) return Fail(*request, PCS_ERR_FAILED);
  if (manager.Connected() == 0) return Fail(*request, PCS_ERR_OFFLINE);

  const char* proxyHost = settings.pszProxyHost;
  uint32_t proxyPort = settings.nProxyPort;
  SystemProxyChoice chosen;
  if (settings.bBehindProxy == PCS_PROXY_SYSTEM) {
    const int32_t failed =
        AskTheSystem(*request, LimitsOf(*request).connectMs, cancel, *connection, &chosen);
    if (failed == PCS_ERR_ABORTED) return Fail(*request, failed, "cancelled");
    if (failed != 0) return Fail(*request, failed);
    proxied = chosen.direct ? 0 : 1;
    proxyHost = chosen.host.Text();
    proxyPort = chosen.port;
  }

  // The server's name is the request's own, which the worker holds until it
  // is done: it needs no copy. The proxy's is the settings', and is copied.
  ByteString proxyHostCopy;
  ByteString user;
  ByteString password;
  const uint32_t port = proxied ? proxyPort : request->nPort;
  // A copy lost to memory would send the request somewhere else, or
  // without its credentials.
  if (proxied &&
      (manager.ProxyCredentials(&user, &password) == 0 || !AssignText(&proxyHostCopy, proxyHost))) {
    return Fail(*request, PCS_ERR_FAILED);
  }
  const char* const host = proxied ? proxyHostCopy.Text() : request->pszHost;

  const RequestLimits limits = LimitsOf(*request);
  const ByteString proxy = proxied ? ProxyName(proxyHostCopy, port) : ByteString();
  if (proxied && proxy.Length() == 0) return Fail(*request, PCS_ERR_FAILED);
  // A Digest challenge that the credentials in use have not answered yet, or
  // one that refused only the nonce of their answer, is answered once more
  // without the host; a second refusal in a row asks the host.
  bool answeredUnasked = false;
  PCS_CALLBACKSTRUCT credentials;
  for (;;) {
    // A port beyond 16 bits reads as negative here, which the connect refuses.
    const char* why = nullptr;
    if (!ConnectWithTimeout(*connection, host, static_cast<int32_t>(port), limits.connectMs,
                            kConnectStepMs, cancel, &why)) {
      return Fail(*request, connection->IsOpen() ? PCS_ERR_CONNECT : PCS_ERR_ABORTED, why);
    }
    ExchangeStatus status = STATUS_FAILED;
    ProxyDialogue dialogue;
    if (proxied && AnswerDigest(&digests_, proxy, *request, user, password, &dialogue) < 0) {
      return Fail(*request, PCS_ERR_FAILED);
    }
    if (Exchange(*connection, proxied, user, password, *request, &status, limits.headByteMs,
                 limits.bodyByteMs, proxied ? &dialogue : nullptr)) {
      return 1;
    }

    if (status == STATUS_PROXY_AUTH && proxied) {
      // A request cancelled by now gets no question, nor one more attempt.
      if (Cancelled(cancel, *connection)) return Fail(*request, PCS_ERR_ABORTED, "cancelled");
      // The proxy's connection goes before the host is asked: its body is
      // never read, and the retry takes a new connection anyway.
      connection->Disconnect();
      const ProxyChallenge& asked = dialogue.challenge;
      if (asked.OffersDigest()) {
        if (!digests_.Remember(proxy, asked.Digest())) return Fail(*request, PCS_ERR_FAILED);
        const bool answered = dialogue.authorization.Length() != 0;
        const bool haveCredentials = user.Length() != 0 || password.Length() != 0;
        if (haveCredentials && !answeredUnasked && (!answered || asked.Digest().stale)) {
          answeredUnasked = true;
          continue;
        }
      } else if (asked.OffersBasic()) {
        digests_.Forget(proxy);
      }
      answeredUnasked = false;
      PCS_PROXYAUTHFIELDS& question = CallbackRecord::ProxyAuth(&credentials, request->pUserData);
      PutCredential(question.szProxyUser, user);
      PutCredential(question.szProxyPassword, password);
      question.bRetry = 0;
      CallHost(request->pfnCallback, &credentials);
      if (Cancelled(cancel, *connection)) return Fail(*request, PCS_ERR_ABORTED, "cancelled");
      if (question.bRetry != 0) {
        // Half a pair lost to memory would be sent now and by every later
        // request; the pair in force stays as it was.
        if (!TakeCredential(question.szProxyUser, &user) ||
            !TakeCredential(question.szProxyPassword, &password) ||
            manager.ReplaceProxyCredentials(user, password) == 0) {
          return Fail(*request, PCS_ERR_FAILED);
        }
        continue;
      }
      return Fail(*request, PCS_ERR_PROXYAUTH,
                  user.Length() > 0 ? "the proxy refused the credentials"
                                    : "the proxy asked for credentials");
    }

    const bool cancelled = Cancelled(cancel, *connection);
    if (cancelled || !connection->IsOpen()) {
      return Fail(*request, PCS_ERR_ABORTED, cancelled ? "cancelled" : "the connection is gone");
    }
    switch (status) {
      case STATUS_BAD_VERSION:
        return Fail(*request, PCS_ERR_BADVERSION);
      case STATUS_BAD_PLUGIN_NAME:
        return Fail(*request, PCS_ERR_BADPLUGIN);
      case STATUS_PROXY_AUTH:
        return Fail(*request, PCS_ERR_PROXYAUTH,
                    user.Length() > 0 ? "the proxy refused the credentials"
                                      : "the proxy asked for credentials");
      default: {
        if (manager.Connected() != 1) return Fail(*request, PCS_ERR_OFFLINE);
        char cause[128];
        DescribeBrokenExchange(*connection, cause, sizeof cause);
        return Fail(*request, PCS_ERR_FAILED, cause);
      }
    }
  }
}

}  // namespace pcs

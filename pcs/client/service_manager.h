// pcs/client/service_manager.h
//
// The library's one global object, built while the library's module loads:
// it holds the outbound request service, the dial-up watch, the system
// information, the start-up settings, the state of the network link and the
// lock that orders starting against submitting. It carries out the library
// entries PCSStart, PCSSubmit and PCSCancel, sets up the watch of the link
// once at start-up, and reports link changes to the default callback.
//
// Once started, the library runs until the process ends: the manager is not
// torn down while the library's threads may still use it. An unstarted
// library is torn down when the process exits.
#pragma once

#include <atomic>
#include <cstdint>

#include "pcs/client/net_outbound_service.h"
#include "pcs/common/byte_string.h"
#include "pcs/env/connection_listener.h"
#include "pcs/env/modem_detection_service.h"
#include "pcs/env/system_info.h"
#include "pcs/pcs_client.h"
#include "pcs/threads/read_write_lock.h"

namespace pcs {

class ServiceManager : public ConnectionListener {
 public:
  ServiceManager();
  ~ServiceManager() override;
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // The library entries (see pcs_client.h for their contracts).
  int PCSStart(PCS_INITSTRUCT* block);
  uint32_t PCSSubmit(CPCSRequest* request);
  int PCSCancel(uint32_t workerId);

  // Copies the settings, starts the thread library and the outbound service,
  // listens to the dial-up watch and sets up the link watch. 1, or 0 with
  // everything it started undone (the copied settings stay).
  int Start(PCS_INITSTRUCT* block);
  // Sets up the watch of the link by the link mode; 1, or 0 once started.
  int StartLinkWatch();
  // A dial-up state from the watch's listener list: 1 handled, 0 when the
  // sender is not the watch's list.
  int32_t Notify(ListenerList* sender, int32_t* state) override;

  // What workers read while they serve a request. The settings other than the
  // credentials are written only by Start, before any worker exists.
  const PCS_INITSTRUCT& Settings() const { return settings_; }
  int32_t Connected() const { return connected_.load(); }
  // Copies of the credentials in force (empty when unset), never half of an
  // old and half of a new text. 0 when memory ran out for a copy.
  int ProxyCredentials(ByteString* user, ByteString* password);
  // Keeps new credentials for every later request. 0 when memory ran out for
  // a copy: the credentials in force are then left as they were.
  int ReplaceProxyCredentials(const ByteString& user, const ByteString& password);

  int32_t Started() const { return started_.load(); }
  NetOutboundService& Outbound() { return outbound_; }
  ModemDetectionService& ModemWatch() { return modemWatch_; }
  SystemInfo& Info() { return systemInfo_; }
  // The lock PCSStart holds exclusive, for tests that hold a start under way.
  ReadWriteLock& StartLock() { return lock_; }

  // 1 when the dial-up service is installed ("rasapi32.dll" loads), else 2.
  static int ProbeDialUp();
  // The socket layer's start (1 when it started) and stop (1 unless it failed).
  static int StartSockets();
  static int StopSockets();

 private:
  static uint32_t LinkReportFunc(void* manager);
  void ReportLink(int32_t state);
  void ReleaseTexts();

  NetOutboundService outbound_;
  ModemDetectionService modemWatch_;
  SystemInfo systemInfo_;
  std::atomic<int32_t> started_{0};
  std::atomic<int32_t> connected_{0};
  PCS_INITSTRUCT settings_{};
  ReadWriteLock lock_;
  // Guards the two credential texts of settings_, which workers replace.
  ReadWriteLock credentialsLock_;
};

// The library's one manager, built while the module loads.
ServiceManager& TheServiceManager();

}  // namespace pcs

// pcs/env/modem_detection_service.h
//
// Watches the machine's dial-up connections through the companion library
// ("pcs.dll", pcs/env/ras_companion.h) and tells its listeners whether a modem
// connection is up. A Service named "ModemDetectionService": its start loads
// the companion and starts the Peeker thread ("ModemDetectionService::Peeker"),
// which polls once per interval and reports each change to Listeners().
//
// The first report is always 0, made as the Peeker starts (a modem already up
// is reported 1 at the first poll after it). The link then counts as up from
// the moment a modem connection reports itself connected, and as down again
// only when no connection at all is listed, the enumeration fails, or a modem
// connection reports itself disconnected: while any other connection is
// listed, it stays up. Nothing is reported after a stop has been seen.
//
// The stop command ends the Peeker and frees the companion; the destructor of
// a service that still runs does the same first.
#pragma once

#include <atomic>
#include <cstdint>

#include "pcs/env/listener_list.h"
#include "pcs/env/ras_companion.h"
#include "pcs/platform/dynamic_library.h"
#include "pcs/threads/semaphore.h"
#include "pcs/threads/service.h"

namespace pcs {

class ModemDetectionService : public Service {
 public:
  static constexpr uint32_t kPollIntervalMs = 5000;
  // Room for this many connections is offered to each enumeration.
  static constexpr uint32_t kConnectionRoom = 10;

  explicit ModemDetectionService(uint32_t pollIntervalMs = kPollIntervalMs);
  ~ModemDetectionService() override;

  // Add listeners before Start to hear the first report too.
  ListenerList& Listeners() { return listeners_; }

  // 1 when the Peeker runs. 0 when the dial-up service is not installed (the
  // companion is then not loaded), the companion or one of its exports is
  // missing, or the Peeker could not be started; the companion is then freed.
  int32_t Manager_StartUp() override;
  // Cuts the Peeker's wait short and waits until it has ended, then frees
  // the companion; 1.
  int32_t Manager_ShutDown() override;

 private:
  static uint32_t Peeker(void* service);
  // Enumerates into `room`: 1 with the number of records to look at in
  // *count (never more than the room), 0 with none when the enumeration failed.
  int Enumerate(RASCONN (&room)[kConnectionRoom], uint32_t* count);
  // Whether the record is a modem connection whose state is `state`.
  int IsModemIn(const RASCONN& record, uint32_t state);
  int32_t IsConnected();
  int32_t IsDisconnected();
  // Waits one interval; 1 when a stop cut it short.
  int WaitWasStopped();
  void StopPeeker();
  void FreeCompanion();

  ListenerList listeners_;
  std::atomic<uint32_t> peekerId_{0};
  Semaphore wakeSignal_;
  Semaphore stoppedSignal_;
  std::atomic<int32_t> stopRequested_{0};
  platform::LibraryHandle pcsLibrary_ = nullptr;
  RasEnumConnectionsFunc enumConnections_ = nullptr;
  RasGetConnectStatusFunc getConnectStatus_ = nullptr;
  const uint32_t pollIntervalMs_;
  // Set by a start that got the Peeker running, cleared once it has ended.
  std::atomic<bool> peekerRunning_{false};
};

}  // namespace pcs

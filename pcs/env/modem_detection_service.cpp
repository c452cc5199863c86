#include "pcs/env/modem_detection_service.h"

#include <cctype>
#include <cstddef>

#include "pcs/threads/thread_lib.h"

namespace pcs {
namespace {

constexpr char kServiceName[] = "ModemDetectionService";
constexpr char kPeekerName[] = "ModemDetectionService::Peeker";
constexpr char kDialUpService[] = "rasapi32.dll";
constexpr char kCompanion[] = "pcs.dll";
constexpr char kModem[] = "modem";

// "modem" in any case, and nothing after it. The field is read no further
// than its terminator, which also need not be there.
bool IsModemType(const char (&type)[sizeof RASCONN::szDeviceType]) {
  static_assert(sizeof kModem <= sizeof type);
  for (size_t i = 0; i < sizeof kModem; ++i) {
    if (std::tolower(static_cast<unsigned char>(type[i])) != kModem[i]) return false;
  }
  return true;
}

// Releases a signal on every way out of the scope.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(Semaphore* signal) : signal_(signal) {}
  ~ReleaseOnExit() { signal_->Release(); }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

 private:
  Semaphore* signal_;
};

}  // namespace

// An interval of 0 would only test the wake signal and poll without a pause.
ModemDetectionService::ModemDetectionService(uint32_t pollIntervalMs)
    : Service(kServiceName), pollIntervalMs_(pollIntervalMs != 0 ? pollIntervalMs : 1) {}

ModemDetectionService::~ModemDetectionService() {
  // A Peeker left running would wait on the signals closed below and call
  // into a freed companion.
  StopPeeker();
  FreeCompanion();
  stoppedSignal_.Close();
  wakeSignal_.Close();
}

int32_t ModemDetectionService::Manager_StartUp() {
  stopRequested_ = 0;
  // Without its signals a Peeker could neither pause between polls nor be
  // stopped.
  if (wakeSignal_.Created() == 0 || stoppedSignal_.Created() == 0) return 0;
  // The dial-up service's library is loaded only to prove it is installed.
  platform::LibraryHandle dialUp = platform::LibraryLoad(kDialUpService);
  if (dialUp == nullptr) return 0;
  platform::LibraryFree(dialUp);

  pcsLibrary_ = platform::LibraryLoad(kCompanion);
  if (pcsLibrary_ == nullptr) return 0;
  enumConnections_ = reinterpret_cast<RasEnumConnectionsFunc>(
      platform::LibraryFind(pcsLibrary_, kEnumConnectionsExport));
  getConnectStatus_ = reinterpret_cast<RasGetConnectStatusFunc>(
      platform::LibraryFind(pcsLibrary_, kGetConnectStatusExport));
  // A companion that cannot serve is of no use loaded; a later start loads
  // it afresh.
  if (enumConnections_ == nullptr || getConnectStatus_ == nullptr) {
    FreeCompanion();
    return 0;
  }

  const uint32_t peeker = ThreadLib::Create(Peeker, this);
  peekerId_ = peeker;
  if (peeker == 0) {
    FreeCompanion();
    return 0;
  }
  ThreadLib::SetName(peeker, kPeekerName);
  peekerRunning_ = true;
  if (ThreadLib::Resume(peeker) == 0) {
    // A held thread that is ended never runs its entry.
    peekerRunning_ = false;
    ThreadLib::Terminate(peeker);
    FreeCompanion();
    return 0;
  }
  return 1;
}

int32_t ModemDetectionService::Manager_ShutDown() {
  StopPeeker();
  FreeCompanion();
  return 1;
}

void ModemDetectionService::StopPeeker() {
  stopRequested_ = 1;
  if (!peekerRunning_.exchange(false)) return;
  wakeSignal_.Release();
  stoppedSignal_.Wait();
}

void ModemDetectionService::FreeCompanion() {
  enumConnections_ = nullptr;
  getConnectStatus_ = nullptr;
  if (pcsLibrary_ != nullptr) platform::LibraryFree(pcsLibrary_);
  pcsLibrary_ = nullptr;
}

int ModemDetectionService::Enumerate(RASCONN (&room)[kConnectionRoom], uint32_t* count) {
  *count = 0;
  room[0].dwSize = sizeof(RASCONN);
  uint32_t size = sizeof room;
  uint32_t listed = 0;
  if (enumConnections_(room, &size, &listed) != 0) return 0;
  // A count beyond the room offered is never believed: only the records
  // that fit can have been filled in.
  *count = listed < kConnectionRoom ? listed : kConnectionRoom;
  return 1;
}

int ModemDetectionService::IsModemIn(const RASCONN& record, uint32_t state) {
  if (!IsModemType(record.szDeviceType)) return 0;
  RASCONNSTATUS status{};
  status.dwSize = sizeof(RASCONNSTATUS);
  // A record whose status cannot be had is passed over.
  return getConnectStatus_(record.hrasconn, &status) == 0 && status.rasconnstate == state ? 1 : 0;
}

int32_t ModemDetectionService::IsConnected() {
  RASCONN room[kConnectionRoom]{};
  uint32_t count = 0;
  if (!Enumerate(room, &count)) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (IsModemIn(room[i], RASCS_Connected)) return 1;
  }
  return 0;
}

int32_t ModemDetectionService::IsDisconnected() {
  RASCONN room[kConnectionRoom]{};
  uint32_t count = 0;
  if (!Enumerate(room, &count) || count == 0) return 1;
  for (uint32_t i = 0; i < count; ++i) {
    if (IsModemIn(room[i], RASCS_Disconnected)) return 1;
  }
  return 0;
}

int ModemDetectionService::WaitWasStopped() {
  return wakeSignal_.Wait(pollIntervalMs_) == 1 && stopRequested_.load() == 1 ? 1 : 0;
}

uint32_t ModemDetectionService::Peeker(void* argument) {
  auto* service = static_cast<ModemDetectionService*>(argument);
  // The stop waits for this, however the Peeker ends: also when a listener
  // throws or the thread is ended.
  ReleaseOnExit stopped(&service->stoppedSignal_);
  int32_t state = 0;
  service->listeners_.NotifyAll(&state);
  for (;;) {
    while (service->IsConnected() == 0) {
      if (service->WaitWasStopped()) return 1;
    }
    if (service->stopRequested_.load() == 1) return 1;
    state = 1;
    service->listeners_.NotifyAll(&state);

    while (service->IsDisconnected() == 0) {
      if (service->WaitWasStopped()) return 1;
    }
    if (service->stopRequested_.load() == 1) return 1;
    state = 0;
    service->listeners_.NotifyAll(&state);
  }
}

}  // namespace pcs

#include "pcs/client/service_manager.h"

#include <cstring>
#include <new>

#include "pcs/common/allocation.h"
#include "pcs/platform/dynamic_library.h"
#include "pcs/platform/socket_startup.h"
#include "pcs/platform/thread.h"
#include "pcs/threads/thread_lib.h"
#include "pcs/wire/callback_record.h"
#include "pcs/wire/host_callback.h"

namespace pcs {
namespace {

constexpr char kDialUpService[] = "rasapi32.dll";

// A heap copy of the text with its NUL; null for a null text or when memory
// ran out.
char* CopyText(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(text);
  char* copy = NewArray<char>(n + 1);
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

char* CopyText(const ByteString& text) {
  return CopyText(text.Text() != nullptr ? text.Text() : "");
}

void FreeText(const char** text) {
  delete[] * text;
  *text = nullptr;
}

}  // namespace

ServiceManager::ServiceManager() {
  settings_.nProxyPort = 80;
  // Spool files go to the folder this manager gathered.
  SetLibrarySystemInfo(&systemInfo_);
}

ServiceManager::~ServiceManager() {
  SetLibrarySystemInfo(nullptr);
  ReleaseTexts();
}

void ServiceManager::ReleaseTexts() {
  FreeText(&settings_.pszProxyHost);
  const WriteHold hold(&credentialsLock_);
  FreeText(&settings_.pszProxyUser);
  FreeText(&settings_.pszProxyPassword);
}

int ServiceManager::PCSStart(PCS_INITSTRUCT* block) {
  if (block == nullptr) return 0;
  const WriteHold hold(&lock_);
  if (started_.load() != 0) return 1;
  const int result = Start(block);
  // Start registered this host thread with the thread library; it does not
  // stay registered. A failed start has cleaned the thread library up already.
  if (result != 0) ThreadLib::Detach();
  return result;
}

int ServiceManager::Start(PCS_INITSTRUCT* block) {
  if (started_.load() == 1) return 1;
  settings_.nReserved = block->nReserved;
  settings_.hInstance = block->hInstance;
  settings_.nLinkMode = block->nLinkMode;
  settings_.pfnCallback = block->pfnCallback;
  settings_.pUserData = block->pUserData;
  settings_.bBehindProxy = block->bBehindProxy;
  settings_.nProxyPort = block->nProxyPort;
  ReleaseTexts();
  settings_.pszProxyHost = CopyText(block->pszProxyHost);
  {
    const WriteHold hold(&credentialsLock_);
    settings_.pszProxyUser = CopyText(block->pszProxyUser);
    settings_.pszProxyPassword = CopyText(block->pszProxyPassword);
  }

  // Without the listener the dial-up watch could never bring the link up.
  if (ThreadLib::Init() == 0 || outbound_.Start() == 0 || !modemWatch_.Listeners().Add(this)) {
    started_ = 0;
    outbound_.Stop();
    ThreadLib::Cleanup();
    return 0;
  }
  StartLinkWatch();
  started_ = 1;
  return 1;
}

int ServiceManager::StartLinkWatch() {
  if (started_.load() != 0) return 0;
  int32_t mode = settings_.nLinkMode;
  if (mode == PCS_LINK_AUTO) mode = ProbeDialUp();
  switch (mode) {
    case PCS_LINK_NONE:
      connected_ = 0;
      break;
    case PCS_LINK_DIALUP:
      connected_ = 0;
      if (modemWatch_.Start() != 0) return 1;  // its reports arrive in Notify
      break;
    case PCS_LINK_LAN:
      connected_ = StartSockets();
      return 1;
    default:
      return 1;
  }
  // The link is reported once, on a thread of its own, never on the host's.
  const uint32_t reporter = ThreadLib::Create(LinkReportFunc, this);
  if (reporter != 0) ThreadLib::Resume(reporter);
  return 1;
}

uint32_t ServiceManager::LinkReportFunc(void* manager) {
  auto* self = static_cast<ServiceManager*>(manager);
  self->ReportLink(self->connected_.load());
  return 1;
}

void ServiceManager::ReportLink(int32_t state) {
  PCS_CALLBACKSTRUCT record;
  CallbackRecord::Link(&record, settings_.pUserData).nResult = state;
  CallHost(settings_.pfnCallback, &record);
}

int32_t ServiceManager::Notify(ListenerList* sender, int32_t* state) {
  if (sender != &modemWatch_.Listeners()) return 0;
  if (state == nullptr) return 1;
  if (*state == 1) {
    connected_ = 1;
    StartSockets();
    ReportLink(1);
  } else if (*state == 0) {
    // Every stop matches an earlier start while the dial-up state flips.
    if (connected_.exchange(0) == 1) StopSockets();
    ReportLink(0);
  }
  return 1;
}

uint32_t ServiceManager::PCSSubmit(CPCSRequest* request) {
  if (request == nullptr) return 0;
  // Handed to its worker from this thread: it sends nothing, so it need not
  // be registered with ThreadLib. A library that has started stays started
  // (`started_` is set last, once everything runs, and never cleared after),
  // so only a submit that may meet a start under way needs the lock, to wait
  // for it; a stop of the outbound service is kept by Submit itself.
  if (started_.load() == 1) return outbound_.Submit(request);
  const ReadHold hold(&lock_);
  if (started_.load() == 0) return 0;
  return outbound_.Submit(request);
}

int ServiceManager::PCSCancel(uint32_t workerId) {
  if (workerId == 0) return 0;
  const ReadHold hold(&lock_);
  if (started_.load() == 0) return 0;
  const int attached = ThreadLib::Attach();
  const int32_t delivered = outbound_.SendCommandAnswered(CMD_SERVICE, OP_CANCEL, workerId);
  if (attached != 0) ThreadLib::Detach();
  return delivered;
}

int ServiceManager::ProxyCredentials(ByteString* user, ByteString* password) {
  const ReadHold hold(&credentialsLock_);
  return AssignText(user, settings_.pszProxyUser) &&
                 AssignText(password, settings_.pszProxyPassword)
             ? 1
             : 0;
}

int ServiceManager::ReplaceProxyCredentials(const ByteString& user, const ByteString& password) {
  char* newUser = CopyText(user);
  char* newPassword = CopyText(password);
  if (newUser == nullptr || newPassword == nullptr) {
    delete[] newUser;
    delete[] newPassword;
    return 0;
  }
  const WriteHold hold(&credentialsLock_);
  FreeText(&settings_.pszProxyUser);
  FreeText(&settings_.pszProxyPassword);
  settings_.pszProxyUser = newUser;
  settings_.pszProxyPassword = newPassword;
  return 1;
}

int ServiceManager::ProbeDialUp() {
  platform::LibraryHandle library = platform::LibraryLoad(kDialUpService);
  if (library == nullptr) return 2;
  platform::LibraryFree(library);
  return 1;
}

int ServiceManager::StartSockets() { return platform::SocketStartUp() != 0 ? 1 : 0; }

int ServiceManager::StopSockets() { return platform::SocketCleanUp() != 0 ? 1 : 0; }

namespace {

// The manager lives in storage of its own, so that no destructor runs for it
// by itself when the process exits: its workers may still be running then.
alignas(ServiceManager) unsigned char managerStorage[sizeof(ServiceManager)];

// At exit, a library that never started is torn down; a started one is left
// to the end of the process with the threads that use it.
class ManagerTeardown {
 public:
  ~ManagerTeardown() {
    ServiceManager& manager = TheServiceManager();
    if (manager.Started() == 0) manager.~ServiceManager();
  }
};

}  // namespace

ServiceManager& TheServiceManager() {
  static ServiceManager* const manager = new (managerStorage) ServiceManager();
  return *manager;
}

namespace {

// Built while the module loads, before any host call; the teardown is made
// after it, so that it runs before anything the manager was built on goes.
[[maybe_unused]] ServiceManager& loadTimeManager = TheServiceManager();
const ManagerTeardown teardown;

}  // namespace

}  // namespace pcs

int PCSStart(PCS_INITSTRUCT* settings) { return pcs::TheServiceManager().PCSStart(settings); }

uint32_t PCSSubmit(CPCSRequest* request) { return pcs::TheServiceManager().PCSSubmit(request); }

int PCSCancel(uint32_t workerThreadId) {
  return pcs::TheServiceManager().PCSCancel(workerThreadId);
}

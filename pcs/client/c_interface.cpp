// The C interface of <pcs/pcs.h>, on the library entries of <pcs/pcs_client.h>.
//
// Each submitted request is listed under an id of its own, from a 64-bit
// counter that never repeats, together with the worker that serves it; the
// listing goes with the request's final record. A cancel reaches a worker only
// through a listed id, so it can never end a request that was not its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#include "pcs/client/limited_request.h"
#include "pcs/client/service_manager.h"
#include "pcs/common/allocation.h"
#include "pcs/pcs.h"
#include "pcs/pcs_client.h"
#include "pcs/platform/debug_output.h"
#include "pcs/threads/semaphore.h"
#include "pcs/threads/thread_lib.h"
#include "pcs/wire/host_callback.h"

#ifndef PCS_LIBRARY_VERSION
#define PCS_LIBRARY_VERSION "0"
#endif

namespace pcs {
namespace {

using Clock = std::chrono::steady_clock;

// One request of the C interface between its submit and its final record.
// It lives in the request the library carries (below), and is listed under
// its id from the submit until its final record.
struct Flight {
  uint64_t id = 0;
  PCS_CALLBACK callback = nullptr;
  void* user = nullptr;
  uint32_t worker = 0;  // 0 until PCSSubmit has returned
  bool cancelWanted = false;
  bool hasDeadline = false;
  Clock::time_point deadline;
};

// The request the C interface hands to the library: the host's limits, and
// the flight that relays its records.
struct CRequest : LimitedRequest {
  CRequest(uint32_t connectMs, uint32_t byteMs) : LimitedRequest(connectMs, byteMs) {}
  Flight flight;
};

// The requests in flight, and the whole-request limits that are running. The
// listing is split by id over shards of their own, so that submits and final
// records on many threads seldom wait for each other; the limits have a lock
// of their own, taken only by requests that have one.
class Flights {
 public:
  // Lists the flight under the next id; 0 when memory ran out.
  int Add(Flight* flight, uint32_t limitMs) {
    flight->id = lastId_.fetch_add(1, std::memory_order_relaxed) + 1;
    Shard& shard = ShardOf(flight->id);
    {
      const std::lock_guard<std::mutex> hold(shard.lock);
      try {
        shard.byId.emplace(flight->id, flight);
      } catch (...) {
        return 0;
      }
    }
    if (limitMs == 0) return 1;
    bool wake = false;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      flight->hasDeadline = true;
      flight->deadline = Clock::now() + std::chrono::milliseconds(limitMs);
      try {
        deadlines_.emplace(flight->deadline, flight->id);
      } catch (...) {
        flight->hasDeadline = false;
      }
      // The watch looks again when it wakes at its time anyway: it is woken
      // only for a limit that ends before that, and not for each request,
      // which would cost every submit a switch to its thread.
      if (flight->hasDeadline && flight->deadline < watchWakes_) {
        watchWakes_ = flight->deadline;
        wake = true;
      }
    }
    if (!flight->hasDeadline) {
      Take(flight->id);
      return 0;
    }
    if (wake) WakeWatch();
    return 1;
  }

  // Unlists the flight. Null when it is not listed.
  Flight* Take(uint64_t id) {
    Flight* flight = nullptr;
    {
      Shard& shard = ShardOf(id);
      const std::lock_guard<std::mutex> hold(shard.lock);
      const auto found = shard.byId.find(id);
      if (found == shard.byId.end()) return nullptr;
      flight = found->second;
      shard.byId.erase(found);
    }
    if (flight->hasDeadline) {
      const std::lock_guard<std::mutex> hold(lock_);
      auto range = deadlines_.equal_range(flight->deadline);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second == id) {
          deadlines_.erase(it);
          break;
        }
      }
    }
    return flight;
  }

  // Notes the worker of a listed flight. The worker to cancel at once when a
  // cancel came before the worker was known, else 0.
  uint32_t SetWorker(uint64_t id, uint32_t worker) {
    Shard& shard = ShardOf(id);
    const std::lock_guard<std::mutex> hold(shard.lock);
    const auto found = shard.byId.find(id);
    if (found == shard.byId.end()) return 0;
    found->second->worker = worker;
    return found->second->cancelWanted ? worker : 0;
  }

  // For a listed flight: 1 with the worker to cancel in *worker (0 when it is
  // not known yet; it is cancelled as soon as it is). 0 when not listed.
  int Cancel(uint64_t id, uint32_t* worker) {
    Shard& shard = ShardOf(id);
    const std::lock_guard<std::mutex> hold(shard.lock);
    const auto found = shard.byId.find(id);
    if (found == shard.byId.end()) return 0;
    found->second->cancelWanted = true;
    *worker = found->second->worker;
    return 1;
  }

  // Runs forever on a thread of its own: cancels every flight whose limit
  // has passed.
  [[noreturn]] void Watch() {
    for (;;) {
      uint32_t waitMs = UINT32_MAX;
      uint64_t due = 0;
      {
        const std::lock_guard<std::mutex> hold(lock_);
        while (!deadlines_.empty() && due == 0) {
          const auto first = deadlines_.begin();
          const auto now = Clock::now();
          if (first->first > now) {
            watchWakes_ = first->first;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(first->first - now).count();
            waitMs = static_cast<uint32_t>(std::min<long long>(left + 1, UINT32_MAX - 1));
            break;
          }
          due = first->second;
          deadlines_.erase(first);
        }
        if (due == 0 && deadlines_.empty()) watchWakes_ = Clock::time_point::max();
      }
      if (due != 0) {
        CancelFlight(due);
        continue;
      }
      if (waitMs == UINT32_MAX) {
        wake_.Wait();
      } else {
        wake_.Wait(waitMs);
      }
    }
  }

  // Starts the watch of the whole-request limits once; 1 when it runs.
  int StartWatch();

 private:
  struct Shard {
    std::mutex lock;
    std::unordered_map<uint64_t, Flight*> byId;
  };
  static constexpr size_t kShards = 16;

  Shard& ShardOf(uint64_t id) { return shards_[id % kShards]; }

  void CancelFlight(uint64_t id);
  void WakeWatch() { wake_.Release(); }

  std::atomic<uint64_t> lastId_{0};
  Shard shards_[kShards];
  std::mutex lock_;  // the limits
  std::multimap<Clock::time_point, uint64_t> deadlines_;
  // When the watch will look at the limits next by itself.
  Clock::time_point watchWakes_ = Clock::time_point::max();
  Semaphore wake_{0, 1};
  std::once_flag watchStarted_;
  bool watching_ = false;
};

Flights& TheFlights() {
  // Never destroyed: library threads may still report while the process ends.
  static Flights* flights = new Flights;
  return *flights;
}

void Flights::CancelFlight(uint64_t id) {
  uint32_t worker = 0;
  if (Cancel(id, &worker) && worker != 0) PCSCancel(worker);
}

uint32_t WatchFunc(void* flights) { static_cast<Flights*>(flights)->Watch(); }

int Flights::StartWatch() {
  std::call_once(watchStarted_, [this] {
    const uint32_t id = ThreadLib::Create(WatchFunc, this);
    if (id == 0) return;
    ThreadLib::SetName(id, "pcs_request::Limits");
    watching_ = ThreadLib::Resume(id) == 1;
  });
  return watching_ ? 1 : 0;
}

// The callback of every request of the C interface: passes each record on to
// the host's callback with the host's user data, and unlists the request at
// its final record.
void Relay(PCS_CALLBACKSTRUCT* record) {
  auto* listed = static_cast<Flight*>(record->pUserData);
  PCS_CALLBACK callback = listed->callback;
  void* user = listed->user;
  if (callback == nullptr) {
    const PCS_INITSTRUCT& settings = TheServiceManager().Settings();
    callback = settings.pfnCallback;
    user = settings.pUserData;
  }
  const bool final = record->nReason == PCS_REASON_FAILURE || record->nReason == PCS_REASON_REPLY;
  if (final) {
    // Unlisted before the host hears of the end: from then on the id names
    // nothing, and a cancel with it ends nothing. The flight goes with its
    // request, which the library destroys after this record.
    TheFlights().Take(listed->id);
  }
  record->pUserData = user;
  CallHost(callback, record);
}

struct CodeText {
  int32_t code;
  const char* text;
};
constexpr CodeText kFailureTexts[] = {
    {PCS_ERR_BADREQUEST,
     "The request was incomplete: no server host name, or a body length "
     "without a body, or behind the proxy no proxy host name."},
    {PCS_ERR_OFFLINE, "The network link is down."},
    {PCS_ERR_CONNECT,
     "The connection to the server or the proxy did not complete within its "
     "limit, or was refused."},
    {PCS_ERR_ABORTED,
     "The request was cancelled, it ran out of its time limit, or its "
     "connection is gone."},
    {PCS_ERR_BADVERSION, "The server refused the protocol version, or is not a PCS server."},
    {PCS_ERR_BADPLUGIN, "The server has no service of the requested name."},
    {PCS_ERR_FAILED,
     "The exchange with the server failed: the reply broke off, came too "
     "slowly or could not be read, or the library lacked resources."},
    {PCS_ERR_PROXYAUTH, "The proxy asked for credentials and no new attempt was made."},
};

// Where pcs_set_log sends the trace. A change waits until no call of a hook
// it replaced is under way on another thread, so that the host may free what
// the old hook uses as soon as pcs_set_log returns.
class LogHook {
 public:
  void Write(const char* text) {
    Target target;
    uint64_t generation = 0;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      target = target_;
      if (target.callback == nullptr) return;
      generation = generation_;
      ++calls_;
    }
    // Called outside the lock, so that the hook may set another.
    ++callsOnThisThread;
    target.callback(target.user, text);
    --callsOnThisThread;
    const std::lock_guard<std::mutex> hold(lock_);
    if (generation == generation_) {
      --calls_;
    } else {
      --oldCalls_;
      ended_.notify_all();
    }
  }

  void Set(pcs_log_callback callback, void* user);

 private:
  struct Target {
    pcs_log_callback callback = nullptr;
    void* user = nullptr;
  };

  // The hook's calls under way on this thread: a hook that sets another
  // does not wait for itself.
  static thread_local int callsOnThisThread;

  std::mutex lock_;
  std::condition_variable ended_;
  Target target_;
  uint64_t generation_ = 0;  // one more at every change
  int calls_ = 0;            // calls of the hook in force under way
  int oldCalls_ = 0;         // calls of replaced hooks under way
};

thread_local int LogHook::callsOnThisThread = 0;

LogHook& TheLogHook() {
  static LogHook* hook = new LogHook;  // used until the process ends
  return *hook;
}

void ForwardToLog(const char* text) { TheLogHook().Write(text); }

void LogHook::Set(pcs_log_callback callback, void* user) {
  std::unique_lock<std::mutex> hold(lock_);
  target_ = Target{callback, user};
  ++generation_;
  oldCalls_ += calls_;
  calls_ = 0;
  // Under the lock, so that the sink and the hook change together whatever
  // order two changes on different threads come in.
  platform::SetDebugOutputSink(callback != nullptr ? ForwardToLog : nullptr);
  ended_.wait(hold, [this] { return oldCalls_ <= callsOnThisThread; });
}

}  // namespace
}  // namespace pcs

extern "C" {

PCS_API int32_t PCS_CALL pcs_start(const PCS_INITSTRUCT* settings) {
  if (settings == nullptr) return 0;
  // The start only reads the block; it copies what it keeps.
  return PCSStart(const_cast<PCS_INITSTRUCT*>(settings)) == 1 ? 1 : 0;
}

PCS_API int32_t PCS_CALL pcs_submit(const pcs_request* request, uint64_t* id) {
  using namespace pcs;
  if (request == nullptr || id == nullptr || request->size != sizeof(pcs_request)) {
    return PCS_ERR_BADREQUEST;
  }
  if (request->host == nullptr || request->host[0] == '\0' || request->service == nullptr ||
      (request->body_length != 0 && request->body == nullptr)) {
    return PCS_ERR_BADREQUEST;
  }
  if (TheServiceManager().Started() == 0) return PCS_ERR_FAILED;
  if (request->request_limit_ms != 0 && TheFlights().StartWatch() == 0) return PCS_ERR_FAILED;

  auto* made = new (std::nothrow) CRequest(request->connect_limit_ms, request->byte_limit_ms);
  if (made == nullptr) return PCS_ERR_FAILED;
  made->nPort = request->port;
  made->pszHost = NewTextCopy(request->host);
  made->pszServiceName = NewTextCopy(request->service);
  // Always a block of its own, so that an empty body is not a missing one.
  made->pData = NewArray<uint8_t>(request->body_length + 1u);
  if (made->pszHost == nullptr || made->pszServiceName == nullptr || made->pData == nullptr) {
    delete made;
    return PCS_ERR_FAILED;
  }
  if (request->body_length != 0) std::memcpy(made->pData, request->body, request->body_length);
  made->pData[request->body_length] = 0;
  made->nDataLen = request->body_length;

  Flight* flight = &made->flight;
  flight->callback = request->callback;
  flight->user = request->user_data;
  if (TheFlights().Add(flight, request->request_limit_ms) == 0) {
    delete made;
    return PCS_ERR_FAILED;
  }
  const uint64_t given = flight->id;
  made->pfnCallback = Relay;
  made->pUserData = flight;
  // From here on the request may end, and be destroyed, at any moment: only
  // its id is used.
  const uint32_t worker = PCSSubmit(made);
  if (worker == 0) {
    // Not taken: no record follows, and the request is still ours.
    TheFlights().Take(given);
    delete made;
    return PCS_ERR_FAILED;
  }
  // The flight may have ended already; then nothing is listed under the id.
  const uint32_t cancelNow = TheFlights().SetWorker(given, worker);
  if (cancelNow != 0) PCSCancel(cancelNow);
  *id = given;
  return 0;
}

PCS_API int32_t PCS_CALL pcs_cancel(uint64_t id) {
  uint32_t worker = 0;
  if (id == 0 || !pcs::TheFlights().Cancel(id, &worker)) return 0;
  // A worker id names one thread for the process's life: should the request
  // end meanwhile, this cancel finds nothing to end.
  if (worker != 0) PCSCancel(worker);
  return 1;
}

PCS_API void PCS_CALL pcs_set_log(pcs_log_callback callback, void* user) {
  pcs::TheLogHook().Set(callback, user);
}

PCS_API const char* PCS_CALL pcs_failure_text(int32_t code) {
  for (const pcs::CodeText& entry : pcs::kFailureTexts) {
    if (entry.code == code) return entry.text;
  }
  return "The code is not a failure code of the library.";
}

PCS_API const char* PCS_CALL pcs_version(void) { return PCS_LIBRARY_VERSION; }

}  // extern "C"

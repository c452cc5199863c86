// pcs/threads/service.h
//
// A service whose front desk thread handles every request itself, strictly
// one after another, and answers each with HandleRequest's result. The front
// desk is named "Service::FrontDeskFunc()" until the start command renames it
// after the service.
//
// Start, Stop and SendCommand block the calling thread, which must be
// registered with ThreadLib, until the front desk has answered. An exception
// that escapes a handler ends the front desk through ThreadLib's entry
// wrapper: waiting callers are released unanswered and later commands fail.
//
// The destructor does not stop the service: stop it first.
#pragma once

#include <atomic>
#include <cstdint>

#include "pcs/common/byte_string.h"
#include "pcs/threads/service_request.h"

namespace pcs {

class Service {
 public:
  // A null name gives the empty name.
  explicit Service(const char* name);
  virtual ~Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The start command's reply (nonzero: running); 0 when the service runs
  // already, its front desk could not be made, or Manager_StartUp refused.
  int32_t Start();
  // The stop command's reply; 1 when the service was not started. The front
  // desk ends after its answer.
  int32_t Stop();

  // Sends (code, arguments...) to the front desk: the reply value, or 0 when
  // the code is 0, the service is stopping, or the send failed. Arguments are
  // numbers or addresses.
  template <class... Arguments>
  int32_t SendCommand(int32_t code, Arguments... arguments) {
    return WithRequestWords(
        [this](int32_t c, const uintptr_t* words) { return SendWords(c, words); }, code,
        arguments...);
  }

  uint32_t FrontDeskId() const { return frontDeskId_.load(); }

  // Runs in the front desk; its result answers the sender.
  virtual int32_t HandleRequest(uint32_t senderId, int32_t code, const uintptr_t* args);
  // Run by the front desk on the start command; 0 refuses the start.
  virtual int32_t Manager_StartUp();
  // Run by the front desk on the stop command; its result answers it.
  virtual int32_t Manager_ShutDown();

  const ByteString& Name() const { return name_; }

 private:
  static uint32_t FrontDeskFunc(void* service);
  int32_t SendWords(int32_t code, const uintptr_t* words);

  std::atomic<int32_t> started_{0};
  std::atomic<uint32_t> frontDeskId_{0};
  ByteString name_;
  std::atomic<int32_t> stopping_{0};
};

}  // namespace pcs

// tests/support/library_thread.h
//
// A thread made by ThreadLib that runs a test's lambda, so that tests can
// write the body of a registered thread in place. The lambda lives as long as
// the object; the destructor waits (boundedly) until the thread has ended,
// so a test that ends early never leaves a thread running on freed state. A
// thread that has not ended by then stops the process with a message naming
// it, instead of running on in a later test.
//
// ExitCodes records the exit code of every thread whose entry returns, as
// the platform layer reports it, under the thread's ThreadLib id.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace pcs::testing {

class LibraryThread {
 public:
  enum class Start { kNow, kHeld };

  explicit LibraryThread(std::function<uint32_t()> body, const char* name = nullptr,
                         Start start = Start::kNow);
  ~LibraryThread();
  LibraryThread(const LibraryThread&) = delete;
  LibraryThread& operator=(const LibraryThread&) = delete;

  // 0 when ThreadLib::Create failed.
  uint32_t Id() const { return id_; }
  // True once the thread's record is gone (it returned, threw or was ended).
  bool WaitEnded(int timeoutMs = 5000) const;

 private:
  static uint32_t Run(void* self);

  std::function<uint32_t()> body_;
  uint32_t id_ = 0;
};

class ExitCodes {
 public:
  // Starts recording (and forgets what was recorded before).
  static void Record();
  // The exit code of the thread with this id, once it has returned.
  static std::optional<uint32_t> Of(uint32_t id);
};

}  // namespace pcs::testing

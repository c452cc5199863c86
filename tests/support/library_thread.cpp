#include "tests/support/library_thread.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "pcs/platform/thread.h"
#include "pcs/threads/thread_lib.h"
#include "tests/support/wait_until.h"

namespace pcs::testing {
namespace {

std::mutex exitCodesMutex;
// Never destroyed: detached threads may still be reporting while the process exits.
std::map<uint32_t, uint32_t>& RecordedExitCodes() {
  static auto* codes = new std::map<uint32_t, uint32_t>;
  return *codes;
}

// Runs on the ending thread, which still knows its ThreadLib id; the id the
// platform passes is the kernel's.
void NoteExitCode(uint32_t, uint32_t exitCode) {
  const uint32_t id = ThreadLib::CurrentId();
  std::lock_guard<std::mutex> hold(exitCodesMutex);
  RecordedExitCodes()[id] = exitCode;
}

}  // namespace

LibraryThread::LibraryThread(std::function<uint32_t()> body, const char* name, Start start)
    : body_(std::move(body)) {
  id_ = ThreadLib::Create(&LibraryThread::Run, this);
  if (id_ == 0) return;
  if (name != nullptr) ThreadLib::SetName(id_, name);
  if (start == Start::kNow) ThreadLib::Resume(id_);
}

LibraryThread::~LibraryThread() {
  if (id_ != 0 && ThreadLib::State(id_) == THREAD_CREATED) ThreadLib::Terminate(id_);
  if (WaitEnded()) return;
  // The body and everything it refers to go with this object and the test's
  // frame: a thread still running would go on using them in a later test and
  // fail there, far from the cause. Stop where the cause is.
  std::fprintf(stderr,
               "LibraryThread: thread %u has not ended (state %d) when its object goes; "
               "stopping before it runs on freed state\n",
               id_, static_cast<int>(ThreadLib::State(id_)));
  std::fflush(stderr);
  std::abort();
}

bool LibraryThread::WaitEnded(int timeoutMs) const {
  return WaitUntil([this] { return id_ == 0 || ThreadLib::State(id_) == THREAD_ENDED; }, timeoutMs);
}

uint32_t LibraryThread::Run(void* self) { return static_cast<LibraryThread*>(self)->body_(); }

void ExitCodes::Record() {
  {
    std::lock_guard<std::mutex> hold(exitCodesMutex);
    RecordedExitCodes().clear();
  }
  platform::SetThreadEndSink(&NoteExitCode);
}

std::optional<uint32_t> ExitCodes::Of(uint32_t id) {
  std::lock_guard<std::mutex> hold(exitCodesMutex);
  auto found = RecordedExitCodes().find(id);
  if (found == RecordedExitCodes().end()) return std::nullopt;
  return found->second;
}

}  // namespace pcs::testing

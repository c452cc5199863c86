#include "tools/send/sender.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "pcs/platform/standard_stream.h"
#include "pcs/platform/stop_signal.h"

namespace pcs::tools {
namespace {

// How long a stop may wait to be seen once the request has ended.
constexpr int32_t kStopCheckMs = 50;
// The dial-up watch reports the link on a thread of its own just after the
// start; the request waits that long for the report that it is up.
constexpr int kLinkWaitMs = 300;

void Say(const std::string& line) { std::fprintf(stderr, "pcs-send: %s\n", line.c_str()); }

std::string Endpoint(const std::string& host, uint16_t port) {
  return host + ":" + std::to_string(port);
}

// The proxy as the user named it; the system's is known only to the library.
std::string ProxyShown(const SendOptions& options) {
  return options.systemProxy ? "(the system's choice)"
                             : Endpoint(options.proxyHost, options.proxyPort);
}

// The array has room for the terminating zero, so "abc" takes 4 bytes. It comes from new[] and
// belongs to whoever receives the pointer.
char* TextCopy(const std::string& text) {
  auto* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// At most one byte less than the field is copied over the zeros, so the field stays terminated. A
// text as long as the field loses its last byte.
void WriteField(char (&field)[PCS_PROXY_TEXT_SIZE], const std::string& text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
}

std::string StopLine(int stop) {
  return stop == platform::kStopInterrupt
             ? "cancelled by Ctrl-C before the reply came; nothing was written"
             : "cancelled by a request to terminate before the reply came; nothing was written";
}

int StopStatus(int stop) {
  return stop == platform::kStopInterrupt ? kSendInterrupted : kSendTerminated;
}

}  // namespace

// done is tested before each wait, so work that has already ended returns 0 without taking a
// signal. A stop does not leave the loop: cancel runs once, and later signals are taken and
// dropped while the work winds down.
int RunUntilStopped(const std::function<bool()>& done, const std::function<void(int)>& cancel) {
  int stop = 0;
  while (!done()) {
    const int taken = platform::WaitForStopSignal(kStopCheckMs);
    if (taken != 0 && stop == 0) {
      stop = taken;
      cancel(stop);
    }
  }
  return stop;
}

Sender::Sender(SendOptions options, std::vector<uint8_t> body)
    : options_(std::move(options)),
      body_(std::move(body)),
      prompt_(options_.behindProxy),
      progress_(platform::StreamIsTerminal(platform::kStandardError) == 1, stderr) {
  context_.server = Endpoint(options_.server, options_.port);
  context_.target = options_.systemProxy ? "the server at " + context_.server +
                                               " or the proxy the system chose for it"
                    : options_.behindProxy ? "the proxy at " + ProxyShown(options_)
                                           : "the server at " + context_.server;
  context_.service = options_.service;
  context_.linkName = options_.linkName;
  context_.behindProxy = options_.behindProxy;
  context_.systemProxy = options_.systemProxy;
}

int Sender::Run() {
  std::string user = options_.proxyUser;
  std::string password = options_.proxyPassword;
  if (options_.behindProxy && options_.proxyUserGiven && !options_.proxyPasswordGiven &&
      prompt_.Available()) {
    const int status = AskPasswordFirst(&password);
    if (status != 0) return status;
  }

  PCS_INITSTRUCT settings{};
  settings.nLinkMode = options_.linkMode;
  settings.pfnCallback = &Sender::Callback;
  settings.pUserData = this;
  settings.bBehindProxy = options_.systemProxy   ? PCS_PROXY_SYSTEM
                          : options_.behindProxy ? PCS_PROXY_FIXED
                                                 : PCS_PROXY_NONE;
  settings.pszProxyHost =
      options_.behindProxy && !options_.systemProxy ? options_.proxyHost.c_str() : nullptr;
  settings.nProxyPort = options_.proxyPort;
  settings.pszProxyUser = options_.proxyUserGiven ? user.c_str() : nullptr;
  settings.pszProxyPassword = options_.proxyUserGiven ? password.c_str() : nullptr;
  const int started = PCSStart(&settings);
  WipeText(&password);  // the library keeps its own copy
  if (started == 0) {
    Say("the PCS library did not start");
    return kSendNotStarted;
  }
  WaitForLink();

  offeredUser_ = user;
  auto request = std::make_unique<CPCSRequest>();
  request->nPort = options_.port;
  request->pszHost = TextCopy(options_.server);
  request->pszServiceName = TextCopy(options_.service);
  request->pfnCallback = &Sender::Callback;
  request->pUserData = this;
  request->pData = new uint8_t[body_.empty() ? 1 : body_.size()];
  if (!body_.empty()) std::memcpy(request->pData, body_.data(), body_.size());
  request->nDataLen = static_cast<uint32_t>(body_.size());
  const uint32_t worker = PCSSubmit(request.get());
  if (worker == 0) {
    Say("the PCS library did not take the request");
    return kSendNotStarted;
  }
  request.release();  // the library's now, until after its final record

  RunUntilStopped([this] { return finished_.load() != 0; },
                  [this, worker](int stop) {
                    // Noted first, so that a question for credentials under
                    // way is not answered with a retry.
                    stopSignal_.store(stop);
                    PCSCancel(worker);
                    prompt_.Cancel();
                  });
  return Outcome();
}

int Sender::AskPasswordFirst(std::string* password) {
  const std::string question =
      "Password for " + options_.proxyUser + " at proxy " + ProxyShown(options_) + ": ";
  std::atomic<int> done{0};
  bool answered = false;
  // The question waits on a thread of its own, so that this one can take a
  // Ctrl-C and end it; the terminal's echo comes back either way.
  std::thread asker([&] {
    answered = prompt_.Ask(question, false, password);
    done.store(1);
  });
  const int stop =
      RunUntilStopped([&] { return done.load() != 0; }, [this](int) { prompt_.Cancel(); });
  asker.join();
  if (stop != 0) {
    WipeText(password);
    Say(StopLine(stop));
    return StopStatus(stop);
  }
  if (!answered) {
    Say("no password was given for proxy user \"" + options_.proxyUser + "\"");
    return SendStatusForFailure(PCS_ERR_PROXYAUTH);
  }
  return 0;
}

void Sender::WaitForLink() {
  if (options_.linkMode != PCS_LINK_DIALUP && options_.linkMode != PCS_LINK_AUTO) return;
  std::unique_lock<std::mutex> hold(linkLock_);
  // The condition is tested before sleeping, so a report that came earlier is not missed. The
  // result is ignored: after 300 ms the request goes out anyway.
  linkChanged_.wait_for(hold, std::chrono::milliseconds(kLinkWaitMs),
                        [this] { return linkUp_.load() == 1; });
}

void Sender::Callback(PCS_CALLBACKSTRUCT* record) {
  auto* self = static_cast<Sender*>(record->pUserData);
  if (self == nullptr) return;
  switch (record->nReason) {
    case PCS_REASON_LINK:
      self->OnLink(record->link.nResult);
      break;
    case PCS_REASON_PROGRESS:
      self->progress_.Update(record->progress.nDone, record->progress.nTotal);
      break;
    case PCS_REASON_PROXYAUTH:
      self->OnCredentials(&record->proxyAuth);
      break;
    case PCS_REASON_REPLY:
      self->progress_.Clear();
      self->failureCode_.store(0);
      self->replyWritten_.store(self->WriteReply(record->reply.pData, record->reply.nDataLen));
      self->Finish();
      break;
    case PCS_REASON_FAILURE:
      self->progress_.Clear();
      self->failureCode_.store(record->failure.nResult);
      self->Finish();
      break;
    default:
      break;
  }
}

void Sender::OnLink(int32_t state) {
  {
    // Storing under the lock keeps the change from falling between the waiter's test and its
    // sleep, where the notification would be lost.
    const std::lock_guard<std::mutex> hold(linkLock_);
    linkUp_.store(state);
  }
  linkChanged_.notify_all();
}

void Sender::Finish() { finished_.store(1); }

void Sender::OnCredentials(PCS_PROXYAUTHFIELDS* question) {
  offeredUser_ = question->szProxyUser;
  if (stopSignal_.load() != 0) return;
  if (!prompt_.Available()) {
    credentials_.store(offeredUser_.empty() ? CredentialStory::kNoneGiven
                                            : CredentialStory::kRefused);
    return;
  }
  if (questions_.load() >= kMostQuestions) {
    credentials_.store(CredentialStory::kRefusedAtLast);
    return;
  }
  questions_.fetch_add(1);
  const std::string where = ProxyShown(options_);
  prompt_.Tell(offeredUser_.empty() ? "The proxy at " + where + " asks for credentials."
                                    : "The proxy at " + where + " refused the credentials for " +
                                          offeredUser_ + ".");
  std::string user;
  const std::string userQuestion =
      offeredUser_.empty() ? "Proxy user: " : "Proxy user [" + offeredUser_ + "]: ";
  if (!prompt_.Ask(userQuestion, true, &user)) {
    credentials_.store(CredentialStory::kDeclined);
    return;
  }
  if (user.empty()) user = offeredUser_;
  if (user.empty() || user.find(':') != std::string::npos) {
    if (!user.empty()) prompt_.Tell("A proxy user name cannot hold a colon.");
    credentials_.store(CredentialStory::kDeclined);
    return;
  }
  std::string password;
  if (!prompt_.Ask("Password for " + user + " at proxy " + where + ": ", false, &password)) {
    credentials_.store(CredentialStory::kDeclined);
    return;
  }
  WriteField(question->szProxyUser, user);
  WriteField(question->szProxyPassword, password);
  WipeText(&password);
  offeredUser_ = user;
  question->bRetry = 1;
}

bool Sender::WriteReply(const uint8_t* data, uint32_t length) {
  if (options_.outputPath.empty()) {
    if (length > 0) std::fwrite(data, 1, length, stdout);
    if (options_.demo) std::fputc('\n', stdout);
    // Output is buffered, so a failed write may show only at the flush; ferror also catches an
    // earlier short fwrite.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      Say(std::string("cannot write the reply to standard output: ") + std::strerror(errno));
      return false;
    }
    return true;
  }
  const std::string& path = options_.outputPath;
  // Opened only once a reply is here, so a failed request leaves an existing file untouched.
  // Binary mode keeps the bytes unchanged on Windows.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    Say("cannot write the reply to " + path + ": " + std::strerror(errno));
    return false;
  }
  const bool written = length == 0 || std::fwrite(data, 1, length, file) == length;
  // Saved now because fclose may overwrite errno.
  const int error = errno;
  // Closing flushes the last buffered bytes, so it can fail after fwrite reported success.
  const bool closed = std::fclose(file) == 0;
  if (written && closed) return true;
  // Half a reply in the file would pass for a whole one.
  std::remove(path.c_str());
  Say("cannot write the reply to " + path + ": " + std::strerror(written ? errno : error));
  return false;
}

int Sender::Outcome() {
  const int32_t code = failureCode_.load();
  // Tested before the stop, so a reply that beat the cancellation still counts. WriteReply has
  // already reported a failed write.
  if (code == 0) return replyWritten_.load() != 0 ? kSendReply : kSendLocalFailure;
  const int stop = stopSignal_.load();
  if (stop != 0) {
    Say(StopLine(stop));
    return StopStatus(stop);
  }
  FailureContext context = context_;
  // Reading the worker's string is possible here because finished_ was set after its last change.
  context.proxyUser = offeredUser_;
  context.credentials = credentials_.load();
  context.questions = questions_.load();
  Say(DescribeFailure(code, context));
  return SendStatusForFailure(code);
}

}  // namespace pcs::tools

// The README's host, built against the installed header and library alone:
// it sends "hello" to the Echo service of the PCS server named on its command
// line and succeeds when the same text comes back. Usage: host SERVER PORT.
// Its callback throws after the first reply: the exception must end only the
// worker that called it, so the second request is answered as well.
#include <pcs/pcs_client.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

class Host : public IPCSHost {
 public:
  Host(const char* server, uint32_t port) : server_(server), port_(port) {}
  const char* GetServer() override { return server_.c_str(); }
  const char* GetServiceName() override { return "Echo"; }
  uint32_t GetServerPort() override { return port_; }
  CPCSManager* GetPCSManager() override { return &manager; }
  void OnPCSReply(PCS_CALLBACKSTRUCT* r) override {
    bool first = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      reply_.assign(reinterpret_cast<const char*>(r->reply.pData), r->reply.nDataLen);
      done_ = true;
      first = replies_++ == 0;
      changed_.notify_all();
    }
    if (first) throw std::runtime_error("a host's own failure");
  }
  void OnPCSFailure() override {
    std::lock_guard<std::mutex> hold(lock_);
    done_ = true;
    changed_.notify_all();
  }

  // The reply's text, or empty after a failure or when none came in time.
  std::string WaitForReply() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, std::chrono::seconds(30), [this] { return done_; });
    std::string reply;
    reply.swap(reply_);
    done_ = false;
    return reply;
  }

  CPCSManager manager;

 private:
  std::string server_;
  uint32_t port_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
  int replies_ = 0;
  std::string reply_;
};

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SERVER PORT\n", argv[0]);
    return 2;
  }
  // The host outlives its requests: the library's threads run to the end of
  // the process.
  static Host host(argv[1], static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
  if (host.manager.PCS_Init(&host) == 0) return 1;
  for (int i = 0; i < 2; ++i) {
    if (host.manager.PCS_Send("hello") != 0) return 1;
    const std::string reply = host.WaitForReply();
    std::printf("%s\n", reply.c_str());
    if (reply != "hello") return 1;
  }
  return 0;
}

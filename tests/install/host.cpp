// The README's host, compiled against the installed header alone.
#include <pcs/pcs_client.h>

class Host : public IPCSHost {
 public:
  const char* GetServer() override { return "pcs.example.org"; }
  const char* GetServiceName() override { return "Echo"; }
  uint32_t GetServerPort() override { return 80; }
  CPCSManager* GetPCSManager() override { return &manager; }
  void OnPCSReply(PCS_CALLBACKSTRUCT* r) override { last = r->reply.nDataLen; }
  void OnPCSFailure() override {}

  CPCSManager manager;
  uint32_t last = 0;
};

int RunHost() {
  Host host;
  if (host.manager.PCS_Init(&host) == 0) return 1;
  return host.manager.PCS_Send("hello") == 0 ? 0 : 1;
}

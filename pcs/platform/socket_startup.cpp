/*
 * Counts the starts that the backend accepted, and lets a stop reach the backend only once it has
 * taken one off that count.
 */
#include "pcs/platform/socket_startup.h"

#include <atomic>

#include "pcs/platform/backend.h"

namespace pcs::platform {
namespace {

std::atomic<int32_t> startCount{0};

}  // namespace

int SocketStartUp() {
  if (backend::SocketLayerStart() == 0) return 0;
  startCount.fetch_add(1);
  return 1;
}

int SocketCleanUp() {
  int32_t current = startCount.load();
  do {
    // Tested again after each failed exchange, so racing stops cannot take the count below 0.
    if (current <= 0) return 0;
  } while (!startCount.compare_exchange_weak(current, current - 1));
  backend::SocketLayerStop();
  return 1;
}

int32_t SocketStartCount() { return startCount.load(); }

}  // namespace pcs::platform

// pcs/wire/host_callback.h
//
// How the library calls a host's callback: a null callback is skipped, and an
// end of the calling thread requested meanwhile waits until the callback has
// returned, so host code is never cut off halfway. An exception the callback
// throws goes on to the caller.
#pragma once

#include "pcs/pcs_client.h"
#include "pcs/platform/thread.h"

namespace pcs {

inline void CallHost(PCS_CALLBACK callback, PCS_CALLBACKSTRUCT* record) {
  if (callback == nullptr) return;
  platform::ThreadEndDeferral deferral;
  callback(record);
}

}  // namespace pcs

/*
 * Supplies the fallback reaction for listeners that don't override it.
 */
#include "pcs/env/connection_listener.h"

namespace pcs {

// Neither pointer is read, so null works here.
int32_t ConnectionListener::Notify(ListenerList*, int32_t*) { return 1; }

}  // namespace pcs

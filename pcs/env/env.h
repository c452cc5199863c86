// pcs/env/env.h
//
// What the library learns from its surroundings: the dial-up watch
// (ModemDetectionService, its listeners and its companion library in
// pcs/env/companion) and the system information (platform, temporary folder).
//
// How the functions of this folder answer: 1 for success or yes, 0 for
// failure or no; a count through an output, beside the 1 or 0. Nothing
// throws and nothing answers -1.
//
// Results the design fixes otherwise, kept as they are:
// - The companion library's exports (ras_companion.h) answer as the Remote
//   Access Service does: 0 for success, an error code for failure.
// - SystemInfo's platform code is a value, 0 for a system it does not know.
// - A ConnectionListener's Notify answers what the listener chooses; the list
//   that calls it never looks at it.
#pragma once

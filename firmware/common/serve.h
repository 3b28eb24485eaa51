// The firmware's main loop, the same for every device: the board brought
// up, orlop serving the tree build makes over the board's Styx line through
// a stream carrier from a fixed memory pool, the watchdog kicked, and the
// image's figures on the console whenever they change.
#pragma once

#include "server/orlop.h"
#include "server/stream_carrier.h"

namespace firmware {

// Makes the tree: serverInit (or a device's build) of server with
// carrierSink and carrier as its sink and context. False when it cannot.
using BuildTree = bool (*)(orlop::StyxServer* server, orlop::StreamCarrier* carrier);

[[noreturn]] void serve(BuildTree build);

}  // namespace firmware

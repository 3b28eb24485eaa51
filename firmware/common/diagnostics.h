// The firmware's diagnostics as a read-only text file a host can read like
// any other: the line's losses (UART overruns, framing and parity errors,
// frames whose boundaries were lost, requests that could not be read), the
// stack's and the pool's high-water marks, the C heap, the last reset's
// cause, and the receive ring a host without flow control must keep its
// pipelined bytes within, one "name: value" line each. One call adds it
// to a tree.
#pragma once

#include <cstddef>

#include "server/orlop.h"
#include "server/stream_carrier.h"

namespace diagnostics {

// The text the file holds now, into out (NUL-terminated, cut to fit);
// its length.
size_t format(const orlop::StreamCarrier* carrier, char* out, size_t capacity);

// Adds "name" (read-only) under parent (null: the root), describing the
// line carrier serves; null when the server refuses it.
orlop::StyxNode* addFile(orlop::StyxServer* server, orlop::StyxNode* parent,
                         const orlop::StreamCarrier* carrier, const char* name = "diagnostics");

}  // namespace diagnostics

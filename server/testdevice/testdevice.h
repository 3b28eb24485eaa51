// The test device: a simulated device tree served by orlop, so that clients
// and scripts can be exercised without hardware.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/orlop.h"

namespace orlop {

// Builds the test device into server (releasing whatever it held before)
// with the given sink and context. Returns &server, or null when the tree
// cannot be built. Both CRCs, the data buffer and the "bool" node belong to
// this device; the counter, string buffer, typed values and generator state
// are shared by every device of the process (and guarded, so devices may
// be served from different threads).
StyxServer* buildTestDevice(StyxServer& server, ReplySink sink, void* context);

// Where the device's trace line (the mode "boolr" gives "bool") goes. By
// default it is printed on standard output; a carrier that must never wait
// on that output routes it here. Applies to the device now built into
// server; false when none is.
using TraceSink = void (*)(void* context, const char* line, size_t length);
bool setTraceSink(StyxServer& server, TraceSink sink, void* context);

// CRC-32 of IEEE 802.3, continued from crc (0 to start). Null data gives 0.
uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t count);

// Fills count bytes from the process-wide multiply-with-carry generator.
void mwcFill(uint8_t* buffer, uint16_t count);

}  // namespace orlop

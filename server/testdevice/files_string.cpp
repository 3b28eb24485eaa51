#include <cstring>

#include "server/platform.h"
#include "server/testdevice/files.h"
#include "server/testdevice/shared_values.h"

namespace orlop {
namespace testdevice {
namespace {

using Guard = PlatformGuard;

int stringRead(StyxFid* fid, uint16_t count, uint32_t offset) {
  uint8_t window[STRING_CAPACITY];
  uint16_t n;
  {
    Guard guard;
    n = readWindow(sharedValues.stringLength, offset, count);
    if (n) std::memcpy(window, sharedValues.string + offset, n);
  }
  // Replied outside the lock: the sink may be slow or serve another device.
  return replyRead(fid, n, n ? window : nullptr);
}

// A write always leaves the string ending where the write ended, also when
// that is shorter than before; one wholly past the buffer changes nothing.
int stringWrite(StyxFid*, uint16_t* count, const uint8_t* data, uint32_t offset) {
  if (*count == 0) return 0;
  if (offset >= STRING_CAPACITY) return handlerError(ServerError::NoSpace);
  uint64_t end = static_cast<uint64_t>(offset) + *count;
  if (end > STRING_CAPACITY) end = STRING_CAPACITY;
  *count = static_cast<uint16_t>(end - offset);
  Guard guard;
  std::memcpy(sharedValues.string + offset, data, *count);
  sharedValues.stringLength = static_cast<uint8_t>(end);
  return 0;
}

// The server passes OTRUNC on only for opens that may write.
int stringOpen(StyxFid*, uint16_t*, uint8_t mode) {
  if (mode & styx::OTRUNC) {
    Guard guard;
    sharedValues.stringLength = 0;
  }
  return 0;
}

uint32_t stringLength(StyxNode*) {
  Guard guard;
  return sharedValues.stringLength;
}

int stringTruncate(StyxNode*) {
  Guard guard;
  sharedValues.stringLength = 0;
  return 0;
}

}  // namespace

const NodeHandlers STRING_HANDLERS = {stringRead, stringWrite, stringOpen,
                                      nullptr,    stringLength, stringTruncate};

}  // namespace testdevice
}  // namespace orlop

/*
 * Serves a constant text and a decimal counter, neither with a write handler. Both cut their text
 * to the part asked for with readWindow and send it with replyRead. The counter belongs to the
 * whole process, so reads through different devices advance the same number.
 */
#include <cstdio>

#include "server/platform.h"
#include "server/testdevice/files.h"
#include "server/testdevice/shared_values.h"

namespace orlop {
namespace testdevice {
namespace {

const char MESSAGE[] = "orlop test";
// The terminating zero is left out, which gives 10.
constexpr uint32_t MESSAGE_LENGTH = sizeof MESSAGE - 1;

int messageRead(StyxFid* fid, uint16_t count, uint32_t offset) {
  uint16_t n = readWindow(MESSAGE_LENGTH, offset, count);
  // The pointer is formed only when there are bytes to send, as the offset may lie far past the
  // text.
  return replyRead(fid, n, n ? reinterpret_cast<const uint8_t*>(MESSAGE) + offset : nullptr);
}

uint32_t messageLength(StyxNode*) { return MESSAGE_LENGTH; }

// Every read at offset 0 uses up one value, even one that sends nothing;
// other offsets are the end of the file.
int counterRead(StyxFid* fid, uint16_t count, uint32_t offset) {
  if (offset != 0) return replyRead(fid, 0, nullptr);
  char text[16];
  int length;
  {
    // Printing and advancing share one lock, so two devices cannot be given the same step; the
    // reply goes out after it is released.
    PlatformGuard guard;
    length = std::snprintf(text, sizeof text, "%d", static_cast<int>(sharedValues.counter));
    sharedValues.counter =
        static_cast<int32_t>(static_cast<uint32_t>(sharedValues.counter) + 1u);  // wraps
  }
  if (length < 0) length = 0;
  // A short count loses the rest: of "12", a count of 1 sends "1", and offset 1 then reads as the
  // end.
  uint16_t n = readWindow(static_cast<uint32_t>(length), 0, count);
  return replyRead(fid, n, reinterpret_cast<const uint8_t*>(text));
}

}  // namespace

const NodeHandlers MESSAGE_HANDLERS = {messageRead, nullptr, nullptr, nullptr, messageLength,
                                       nullptr};
const NodeHandlers COUNTER_HANDLERS = {counterRead, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace testdevice
}  // namespace orlop

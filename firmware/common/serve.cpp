#include "serve.h"

#include <cstdio>

#include "board.h"
#include "health.h"
#include "heap.h"
#include "serial_line.h"
#include "server/alloc.h"
#include "server/stream_carrier.h"

namespace {

// The largest message: what Tversion grants and what one frame may hold.
constexpr uint32_t FRAME_SIZE = ORLOP_FRAME_SIZE;
constexpr size_t POOL_SIZE = ORLOP_POOL_SIZE;
// Figures are shown once the line has been quiet this long.
constexpr uint32_t REPORT_AFTER_MS = 300;

alignas(8) uint8_t pool[POOL_SIZE];
uint8_t frame[FRAME_SIZE];
orlop::StyxServer server;
orlop::StreamCarrier carrier;

int sendOnLine(void*, const uint8_t* bytes, size_t length) {
  line::send(bytes, length);
  return 0;
}

struct Usage {
  size_t stack, poolPeak, heap;
  uint32_t overruns, framing, lostSync, unreadable;
  bool operator==(const Usage& o) const {
    return stack == o.stack && poolPeak == o.poolPeak && heap == o.heap &&
           overruns == o.overruns && framing == o.framing && lostSync == o.lostSync &&
           unreadable == o.unreadable;
  }
};

// On the console whenever a figure changed, so a developer sizing the
// image sees its real high-water marks and a line's losses.
void reportUsage(Usage& shown) {
  const Usage now = {health::stackHighWater(), orlop::memoryPoolUsage().peak, board::heapUsed(),
                     line::counters.overruns, line::counters.framing, carrier.lostSync,
                     carrier.unreadable};
  if (now == shown) return;
  shown = now;
  char text[200];
  std::snprintf(text, sizeof text,
                "orlop: stack %u, pool peak %u of %u, heap %u of %u, "
                "line overruns %u, framing errors %u, lost sync %u, unreadable %u\n",
                unsigned(now.stack), unsigned(now.poolPeak), unsigned(POOL_SIZE),
                unsigned(now.heap), unsigned(board::heapSize()), unsigned(now.overruns),
                unsigned(now.framing), unsigned(now.lostSync), unsigned(now.unreadable));
  board::consoleWrite(text);
}

[[noreturn]] void fail(const char* why) {
  board::consoleWrite(why);
  const uint32_t start = board::milliseconds();
  while (board::milliseconds() - start < 1000) board::waitForInterrupt();
  health::resetFor(health::ResetCause::outOfMemory);
}

}  // namespace

namespace firmware {

void serve(BuildTree build) {
  board::disableInterrupts();
  board::init();
  board::enableInterrupts();
  const bool mpuGuard = health::guardStack();
  {
    char text[96];
    std::snprintf(text, sizeof text, "orlop: board %s, stack guard by %s, last reset: %s\n",
                  board::NAME, mpuGuard ? "MPU" : "paint",
                  health::causeName(health::lastResetCause()));
    board::consoleWrite(text);
  }
  orlop::useMemoryPool(pool, sizeof pool);
  // The carrier lowers the server's largest message to its frame, so it
  // comes after the tree.
  if (!build(&server, &carrier) ||
      orlop::carrierInit(&carrier, &server, frame, sizeof frame, sendOnLine, nullptr) != 0) {
    fail("orlop: cannot build the device\n");
  }
  // Fids a host never clunks would otherwise take the pool, and with it
  // every reply that needs a block.
  if (server.fidLimit == 0) server.fidLimit = ORLOP_FID_LIMIT;
  board::consoleWrite("orlop: device ready\n");
  board::watchdogStart();

  Usage shown = {};
  uint32_t lastInput = board::milliseconds();
  uint8_t chunk[64];
  for (;;) {
    board::watchdogKick();
    if (!mpuGuard) health::checkStack();
    const size_t n = line::take(chunk, sizeof chunk);
    if (n > 0) {
      lastInput = board::milliseconds();
      orlop::carrierInput(&carrier, chunk, n, lastInput);
      continue;
    }
    if (board::milliseconds() - lastInput >= REPORT_AFTER_MS) {
      reportUsage(shown);
      lastInput += REPORT_AFTER_MS;  // look again after another quiet spell
    }
    // Sleeps only if nothing arrived since the look: an interrupt pending
    // while they are masked still ends the wait. The millisecond clock
    // wakes the loop at least that often, to kick the watchdog.
    board::disableInterrupts();
    if (!line::waiting()) board::waitForInterrupt();
    board::enableInterrupts();
  }
}

}  // namespace firmware

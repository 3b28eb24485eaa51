// The test device as a firmware image: orlop serves it over UART0 through a
// stream carrier, from a fixed memory pool; UART1 is the console, with the
// device's trace and the image's resource figures.
#include <cstdio>

#include "board.h"
#include "heap.h"
#include "server/alloc.h"
#include "server/stream_carrier.h"
#include "server/testdevice/testdevice.h"
#include "uart.h"

namespace {

constexpr uint32_t BAUD = 115200;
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
  board::uartWrite(board::UART0, bytes, length);
  return 0;
}

struct Usage {
  size_t stack, poolPeak, heap;
  bool operator!=(const Usage& o) const {
    return stack != o.stack || poolPeak != o.poolPeak || heap != o.heap;
  }
};

// On the console whenever a figure grew, so a developer sizing the image
// sees its real high-water marks.
void reportUsage(Usage& shown) {
  const Usage now = {board::stackHighWater(), orlop::memoryPoolUsage().peak, board::heapUsed()};
  if (!(now != shown)) return;
  shown = now;
  char line[128];
  std::snprintf(line, sizeof line, "orlop: stack %u, pool peak %u of %u, heap %u of %u\n",
                unsigned(now.stack), unsigned(now.poolPeak), unsigned(POOL_SIZE),
                unsigned(now.heap), unsigned(board::heapSize()));
  board::uartWriteText(board::UART1, line);
}

[[noreturn]] void fail(const char* why) {
  board::uartWriteText(board::UART1, why);
  const uint32_t start = board::milliseconds();
  while (board::milliseconds() - start < 1000) board::waitForInterrupt();
  board::reset();
}

}  // namespace

extern "C" void application() {
  board::startClock();
  board::uartStart(board::UART0, BAUD);
  board::uartStart(board::UART1, BAUD);
  orlop::useMemoryPool(pool, sizeof pool);
  if (orlop::carrierInit(&carrier, &server, frame, sizeof frame, sendOnLine, nullptr) != 0 ||
      orlop::buildTestDevice(server, orlop::carrierSink, &carrier) == nullptr) {
    fail("orlop: cannot build the test device\n");
  }
  board::uart0ReceiveByInterrupt();
  board::uartWriteText(board::UART1, "orlop: test device ready\n");

  Usage shown = {};
  uint32_t lastInput = board::milliseconds();
  uint8_t chunk[64];
  for (;;) {
    const size_t n = board::uart0Take(chunk, sizeof chunk);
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
    // while they are masked still ends the wait.
    board::disableInterrupts();
    if (!board::uart0Waiting()) board::waitForInterrupt();
    board::enableInterrupts();
  }
}

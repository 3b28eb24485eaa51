/*
 * Builds a plain-text report of the board's, the memory's and the line's figures, and serves it
 * through a file node. Nothing is cached: a read formats the whole report again on the stack, then
 * replies with the part its offset and count select. The carrier pointer travels in the node's aux
 * field from addFile to the read handler, so the carrier must outlive the node.
 */
#include "diagnostics.h"

#include "board.h"
#include "health.h"
#include "heap.h"
#include "serial_line.h"
#include "server/alloc.h"

namespace diagnostics {
namespace {

// Longest text the file can hold; a read sees one consistent snapshot only
// within one request, as the figures move between requests.
constexpr size_t TEXT_SIZE = 320;

// Appends to a caller's buffer and silently drops what does not fit. length stays below capacity,
// which keeps a place for the terminator: with 320 bytes it stops at 319.
struct Text {
  char* out;
  size_t capacity;
  size_t length = 0;
  void put(char c) {
    if (length + 1 < capacity) out[length++] = c;
  }
  void put(const char* s) {
    while (*s != '\0') put(*s++);
  }
  // Digits come out lowest first, so 256 is stored as 6, 5, 2 and then written backwards. The do
  // loop makes zero print as "0", and ten places hold the largest value, 4294967295.
  void put(uint32_t n) {
    char digits[10];
    size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    while (count > 0) put(digits[--count]);
  }
  void name(const char* text) {
    put(text);
    put(": ");
  }
  void line(const char* label, uint32_t value) {
    name(label);
    put(value);
    put('\n');
  }
  void line(const char* label, uint32_t value, uint32_t of) {
    name(label);
    put(value);
    put(" of ");
    put(of);
    put('\n');
  }
};

const orlop::StreamCarrier* carrierOf(orlop::StyxFid* fid) {
  return static_cast<const orlop::StreamCarrier*>(fid->node->aux);
}

int readDiagnostics(orlop::StyxFid* fid, uint16_t count, uint32_t offset) {
  char text[TEXT_SIZE];
  const size_t length = format(carrierOf(fid), text, sizeof text);
  const uint16_t n = orlop::readWindow(static_cast<uint32_t>(length), offset, count);
  // With nothing to send the offset is not added, since it may lie far beyond text.
  return orlop::replyRead(fid, n, reinterpret_cast<const uint8_t*>(text) + (n > 0 ? offset : 0));
}

}  // namespace

size_t format(const orlop::StreamCarrier* carrier, char* out, size_t capacity) {
  // Without this, the terminator below would be written outside an empty buffer.
  if (capacity == 0) return 0;
  Text t{out, capacity};
  t.name("board");
  t.put(board::NAME);
  t.put('\n');
  t.name("last reset");
  t.put(health::causeName(health::lastResetCause()));
  t.put('\n');
  t.line("stack", static_cast<uint32_t>(health::stackHighWater()),
         static_cast<uint32_t>(health::stackSize()));
  const orlop::PoolUsage pool = orlop::memoryPoolUsage();
  t.line("pool peak", static_cast<uint32_t>(pool.peak), static_cast<uint32_t>(pool.size));
  t.line("heap", static_cast<uint32_t>(board::heapUsed()),
         static_cast<uint32_t>(board::heapSize()));
  t.line("receive ring", line::RECEIVE_RING);
  t.name("flow control");
  t.put(board::LINE_FLOW_CONTROL ? "rts/cts\n" : "none\n");
  t.line("overruns", line::counters.overruns);
  t.line("framing errors", line::counters.framing);
  t.line("parity errors", line::counters.parity);
  // A null carrier only leaves out these two lines.
  if (carrier != nullptr) {
    t.line("lost sync", carrier->lostSync);
    t.line("unreadable", carrier->unreadable);
  }
  out[t.length] = '\0';
  return t.length;
}

orlop::StyxNode* addFile(orlop::StyxServer* server, orlop::StyxNode* parent,
                         const orlop::StreamCarrier* carrier, const char* name) {
  static const orlop::NodeHandlers handlers = {readDiagnostics, nullptr, nullptr,
                                               nullptr,         nullptr, nullptr};
  // The const removed here is put back by carrierOf, and the handler only reads the carrier.
  return orlop::createNode(server, parent, false, name, &handlers,
                           const_cast<orlop::StreamCarrier*>(carrier));
}

}  // namespace diagnostics

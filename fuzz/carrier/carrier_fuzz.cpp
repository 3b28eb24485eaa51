// Arbitrary bytes in arbitrary chunks into a test device behind a stream
// carrier. The input is a run of chunks, each a length byte, a byte of
// milliseconds that pass before it arrives (times 4, so that pauses which
// end garbage are reached), then that many bytes of line input. Whatever
// the line carries, the carrier must take every byte it is given and write
// only whole, well-formed replies within its capacity; a breach traps.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "server/stream_carrier.h"
#include "server/testdevice/testdevice.h"
#include "wire/styx.h"

namespace {

constexpr uint32_t CAPACITY = 1024;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

uint32_t get32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct Line {
  std::vector<uint8_t> out;
};

int writeOut(void* context, const uint8_t* bytes, size_t length) {
  auto* line = static_cast<Line*>(context);
  line->out.insert(line->out.end(), bytes, bytes + length);
  return 0;
}

// The written stream splits exactly into replies that unpack whole.
void checkReplies(std::vector<uint8_t>& out) {
  size_t at = 0;
  while (at < out.size()) {
    require(out.size() - at >= styx::HEADERSIZE);
    const uint32_t size = get32(out.data() + at);
    require(size >= styx::HEADERSIZE && size <= CAPACITY && size <= out.size() - at);
    styx::StyxMessage reply;
    require(styx::unpackMessage(out.data() + at, static_cast<uint16_t>(size), reply) == size);
    require((reply.type & 1) == 1);
    at += size;
  }
}

}  // namespace

// The "boolr" trace line would flood the fuzzer's output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t frameBuffer[CAPACITY];
  orlop::StyxServer server;
  orlop::StreamCarrier carrier;
  Line line;
  require(orlop::buildTestDevice(server, orlop::carrierSink, &carrier) == &server);
  require(orlop::carrierInit(&carrier, &server, frameBuffer, CAPACITY, writeOut, &line) == 0);
  uint32_t now = 0xFFFFFF00u;  // the clock wraps within long inputs
  size_t pos = 0;
  while (pos + 2 <= size) {
    const size_t length = data[pos];
    now += 4u * data[pos + 1];
    pos += 2;
    const size_t n = length < size - pos ? length : size - pos;
    // Exactly the chunk's bytes, so that any read beyond is caught.
    std::vector<uint8_t> chunk(data + pos, data + pos + n);
    const long taken = orlop::carrierInput(&carrier, chunk.data(), chunk.size(), now);
    require(taken == orlop::CARRIER_GARBAGE || taken == static_cast<long>(n));
    require(server.msize <= CAPACITY);
    pos += n;
  }
  checkReplies(line.out);
  orlop::serverRelease(&server);
  return 0;
}

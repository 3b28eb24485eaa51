// Arbitrary bytes into one served connection, as a socket would deliver
// them: in chunks of arbitrary sizes (taken from the input's first two
// bytes), each followed by a round of serving and a drain of the replies.
// Every reply must be well framed and within the message size; after the
// garbage, a well-formed request must be answered, unless the connection
// was closed or is still waiting for the rest of a frame begun before it
// (which the frame time-out ends). A breach traps.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "serve/socket_session.h"
#include "wire/styx.h"

namespace {

// Every request has one reply, so a limit of one byte serves one frame a
// round, and each reply is checked against the msize of its own moment.
constexpr size_t OUTPUT_LIMIT = 1;
constexpr uint16_t PROBE_TAG = 0xBEEF;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

uint32_t get32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Checks and drops every waiting reply; true when one carries tag.
bool drain(SocketSession& session, uint32_t msize, uint16_t tag) {
  bool seen = false;
  std::vector<uint8_t> bytes(session.output(), session.output() + session.pendingOutput());
  session.sent(bytes.size());
  size_t at = 0;
  while (at < bytes.size()) {
    require(bytes.size() - at >= styx::HEADERSIZE);
    const uint32_t size = get32(&bytes[at]);
    require(size >= styx::HEADERSIZE && size <= msize && size <= bytes.size() - at);
    styx::StyxMessage reply;
    require(styx::unpackMessage(&bytes[at], static_cast<uint16_t>(size), reply) == size);
    require(reply.type % 2 == 1 && !styx::isRequestType(reply.type));
    seen = seen || reply.tag == tag;
    at += size;
  }
  return seen;
}

// Serves every complete frame, checking each reply. False once closed.
bool serve(SocketSession& session, bool* answered, uint16_t tag) {
  for (;;) {
    const uint32_t before = session.msize();
    bool consumed = false;
    const bool open = session.process(OUTPUT_LIMIT, &consumed);
    // A Tversion's reply may go out under the msize it replaced.
    const bool seen = drain(session, std::max(before, session.msize()), tag);
    if (answered != nullptr) *answered = *answered || seen;
    if (!open) return false;
    if (!consumed) return true;
  }
}

bool deliver(SocketSession& session, const uint8_t* data, size_t size, bool* answered,
             uint16_t tag) {
  while (size > 0) {
    size_t room = 0;
    uint8_t* into = session.inputRoom(&room);
    if (room == 0) {
      // A full buffer always holds a complete frame, so a round (with the
      // replies drained) must make room or close the connection.
      if (!serve(session, answered, tag)) return false;
      session.inputRoom(&room);
      require(room > 0);
      continue;
    }
    const size_t n = std::min(room, size);
    std::memcpy(into, data, n);
    session.received(n);
    data += n;
    size -= n;
    if (!serve(session, answered, tag)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Chunk sizes from a small generator seeded by the first two bytes.
  uint32_t state = (data[0] | data[1] << 8) + 1u;
  data += 2;
  size -= 2;
  SocketSession session;
  // The "boolr" trace line goes nowhere.
  require(session.start(64, [](void*, const char*, size_t) {}, nullptr));
  size_t at = 0;
  while (at < size) {
    state = state * 1103515245u + 12345u;
    const size_t chunk = std::min<size_t>(size - at, 1 + (state >> 16) % 9000);
    if (!deliver(session, data + at, chunk, nullptr, PROBE_TAG)) return 0;
    at += chunk;
  }
  const bool waiting = session.partial();
  const uint8_t probe[] = {9, 0, 0, 0, styx::Tflush, PROBE_TAG & 0xFF, PROBE_TAG >> 8, 1, 0};
  bool answered = false;
  if (!deliver(session, probe, sizeof probe, &answered, PROBE_TAG)) return 0;
  require(answered || waiting);
  return 0;
}

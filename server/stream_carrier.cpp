#include "server/stream_carrier.h"

#include <cstring>

namespace orlop {
namespace {

constexpr uint32_t SIZE_FIELD = 4;
static_assert(styx::HEADERSIZE > SIZE_FIELD, "the header holds the size");

uint32_t readSize(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A pause of quietMs or more ends dropping and a frame whose header is not
// yet in. A frame with its header in is only put on hold: the bytes after
// the pause continue it, unless they begin with a request's header (see
// resumeOrRestart). Its last few bytes cannot be told from the start of a
// header, so a frame that lacks fewer than a header's worth is ended too.
void noteArrival(StreamCarrier* c, uint32_t nowMs) {
  if (c->heard && c->quietMs != 0 && nowMs - c->lastHeard >= c->quietMs) {
    if (c->have >= styx::HEADERSIZE && !c->discarding &&
        c->size - c->have >= styx::HEADERSIZE) {
      c->pausedAt = c->have;
    } else {
      carrierReset(c);
    }
  }
  c->heard = true;
  c->lastHeard = nowMs;
}

// The largest frame taken: once a Tversion has lowered msize, nothing
// larger is a request.
uint32_t frameLimit(const StreamCarrier* c) {
  return c->server->msize < c->capacity ? c->server->msize : c->capacity;
}

bool sizeFits(const StreamCarrier* c, uint32_t size) {
  return size >= styx::HEADERSIZE && size <= frameLimit(c);
}

// The smallest size of each request, and whether it is the only one: what
// tells a request's header from the bytes of garbage or of a frame cut off.
bool requestSizeFits(uint8_t type, uint32_t size) {
  uint32_t least = 0;
  bool fixed = false;
  switch (type) {
    case styx::Tversion: least = 13; break;
    case styx::Tauth: least = 15; break;
    case styx::Tattach: least = 19; break;
    case styx::Tflush: least = 9; fixed = true; break;
    case styx::Twalk: least = 17; break;
    case styx::Topen: least = 12; fixed = true; break;
    case styx::Tcreate: least = 18; break;
    case styx::Tread: least = 23; fixed = true; break;
    case styx::Twrite: least = 23; break;
    case styx::Tclunk:
    case styx::Tremove:
    case styx::Tstat: least = 11; fixed = true; break;
    case styx::Twstat: least = 13; break;
    default: return false;
  }
  return fixed ? size == least : size >= least;
}

// The buffer holds a header: true when it can begin a request, which then
// has room to be gathered.
bool startFrame(StreamCarrier* c) {
  const uint32_t size = readSize(c->buffer);
  if (!sizeFits(c, size) || !requestSizeFits(c->buffer[4], size)) return false;
  if (size > c->room) {
    uint8_t* grown = c->grow != nullptr ? c->grow(c->writeContext, size, c->have) : nullptr;
    if (grown == nullptr) return false;
    c->buffer = grown;
    c->room = size;
  }
  c->size = size;
  return true;
}

// The bytes gathered cannot begin a request: the next may begin at any of
// them but the first.
void loseSync(StreamCarrier* c) {
  std::memmove(c->buffer, c->buffer + 1, c->have - 1);
  c->have -= 1;
  c->size = 0;
  c->discarding = true;
  c->lostSync += 1;
}

// Seven bytes have come after a pause inside a frame. A request's header
// among them means the host gave the frame up (it reset): the new request
// starts there. Anything else is the frame going on after a stall.
void resumeOrRestart(StreamCarrier* c) {
  const uint32_t at = c->pausedAt;
  c->pausedAt = 0;
  const uint32_t size = readSize(c->buffer + at);
  if (!sizeFits(c, size) || !requestSizeFits(c->buffer[at + 4], size)) return;
  const uint32_t oldSize = c->size;
  std::memmove(c->buffer, c->buffer + at, c->have - at);
  c->have -= at;
  if (!startFrame(c)) {
    c->size = oldSize;  // no room for it: the frame under way goes on
    return;
  }
  c->lostSync += 1;
}

}  // namespace

int carrierInit(StreamCarrier* carrier, StyxServer* server, uint8_t* buffer, uint32_t capacity,
                CarrierWrite write, void* writeContext) {
  if (carrier == nullptr || server == nullptr || buffer == nullptr || capacity < MIN_MSIZE) {
    return -1;
  }
  const uint32_t largest = serverMaxMessage(server);
  *carrier = StreamCarrier{};
  carrier->server = server;
  carrier->buffer = buffer;
  carrier->capacity = capacity < largest ? capacity : largest;
  carrier->write = write;
  carrier->writeContext = writeContext;
  carrier->room = carrier->capacity;
  // Tversion must not offer the client more than one frame can hold.
  if (server->maxMessage == 0 || server->maxMessage > carrier->capacity) {
    server->maxMessage = carrier->capacity;
  }
  if (server->msize > carrier->capacity) server->msize = carrier->capacity;
  return 0;
}

int carrierSink(StyxServer* server, uint16_t headLength, const uint8_t* head,
                uint16_t dataLength, const uint8_t* data) {
  auto* c = static_cast<StreamCarrier*>(server->context);
  if (c == nullptr || c->write == nullptr) return 0;
  if (c->write(c->writeContext, head, headLength) != 0) c->stopAsked = true;
  if (dataLength > 0 && c->write(c->writeContext, data, dataLength) != 0) c->stopAsked = true;
  return 0;
}

void carrierReset(StreamCarrier* carrier) {
  carrier->pausedAt = 0;
  carrier->have = 0;
  carrier->size = 0;
  carrier->discarding = false;
}

long carrierInput(StreamCarrier* c, const uint8_t* bytes, size_t length, uint32_t nowMs) {
  if (c == nullptr || c->buffer == nullptr || (bytes == nullptr && length > 0)) return 0;
  if (length == 0) return 0;
  noteArrival(c, nowMs);
  bool garbage = false;
  size_t taken = 0;
  c->stopAsked = false;
  while (taken < length) {
    if (c->discarding) {
      // A header-sized window slides over the line until it holds the
      // header of a request, which starts the next frame.
      if (c->have == styx::HEADERSIZE) {
        std::memmove(c->buffer, c->buffer + 1, styx::HEADERSIZE - 1);
        c->have -= 1;
      }
      c->buffer[c->have++] = bytes[taken++];
      if (c->have == styx::HEADERSIZE && startFrame(c)) c->discarding = false;
      continue;
    }
    // The header first, then up to the end of the frame.
    uint32_t want = (c->have < styx::HEADERSIZE ? styx::HEADERSIZE : c->size) - c->have;
    // After a pause, no further than the header that may follow it.
    if (c->pausedAt != 0 && c->pausedAt + styx::HEADERSIZE - c->have < want) {
      want = c->pausedAt + styx::HEADERSIZE - c->have;
    }
    const size_t n = length - taken < want ? length - taken : want;
    const uint32_t had = c->have;
    std::memcpy(c->buffer + c->have, bytes + taken, n);
    c->have += static_cast<uint32_t>(n);
    taken += n;
    // A size no request has is refused as soon as it is in.
    const bool badSize = had < SIZE_FIELD && c->have >= SIZE_FIELD &&
                         !sizeFits(c, readSize(c->buffer));
    if (badSize || (had < styx::HEADERSIZE && c->have == styx::HEADERSIZE && !startFrame(c))) {
      loseSync(c);
      garbage = true;
      if (c->stopAtUnreadable) break;
      continue;
    }
    if (c->pausedAt != 0 && c->have - c->pausedAt >= styx::HEADERSIZE) resumeOrRestart(c);
    if (c->have < styx::HEADERSIZE || c->have < c->size) continue;
    const uint32_t size = c->size;
    c->pausedAt = 0;
    c->have = c->size = 0;
    if (serverInput(c->server, static_cast<uint16_t>(size), c->buffer) < 0) {
      c->unreadable += 1;
      garbage = true;
      // The caller closes the line: what follows must not take effect.
      if (c->stopAtUnreadable) break;
    }
    if (c->stopAsked && !garbage) break;
  }
  if (garbage) return CARRIER_GARBAGE;
  return static_cast<long>(taken);
}

}  // namespace orlop

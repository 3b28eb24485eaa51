#include "server/stream_carrier.h"

#include <cstring>

namespace orlop {
namespace {

constexpr uint32_t SIZE_FIELD = 4;

uint32_t readSize(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A pause of quietMs or more ends whatever the line carried before it.
void noteArrival(StreamCarrier* c, uint32_t nowMs) {
  if (c->heard && c->quietMs != 0 && nowMs - c->lastHeard >= c->quietMs) carrierReset(c);
  c->heard = true;
  c->lastHeard = nowMs;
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
  while (taken < length && !c->discarding) {
    // Up to the size field first, then up to the end of the frame.
    const uint32_t want = (c->have < SIZE_FIELD ? SIZE_FIELD : c->size) - c->have;
    const size_t n = length - taken < want ? length - taken : want;
    std::memcpy(c->buffer + c->have, bytes + taken, n);
    c->have += static_cast<uint32_t>(n);
    taken += n;
    if (c->have == SIZE_FIELD && c->size == 0) {
      c->size = readSize(c->buffer);
      // Once a Tversion has lowered msize, nothing larger is a request.
      const uint32_t limit = c->server->msize < c->capacity ? c->server->msize : c->capacity;
      if (c->size < styx::HEADERSIZE || c->size > limit) {
        c->discarding = true;
        garbage = true;
      } else if (c->size > c->room) {
        uint8_t* grown = c->grow != nullptr ? c->grow(c->writeContext, c->size, c->have) : nullptr;
        if (grown == nullptr) {
          c->discarding = true;
          garbage = true;
        } else {
          c->buffer = grown;
          c->room = c->size;
        }
      }
      continue;
    }
    if (c->have < SIZE_FIELD || c->have < c->size) continue;
    const uint32_t size = c->size;
    c->have = c->size = 0;
    if (serverInput(c->server, static_cast<uint16_t>(size), c->buffer) < 0) {
      garbage = true;
      // The caller closes the line: what follows must not take effect.
      if (c->stopAtUnreadable) break;
    }
    if (c->stopAsked && !garbage) break;
  }
  // Dropped bytes are taken too: only the pause that follows them matters.
  if (c->discarding) taken = length;
  if (garbage) return CARRIER_GARBAGE;
  return static_cast<long>(taken);
}

}  // namespace orlop

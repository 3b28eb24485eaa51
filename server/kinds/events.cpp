// Event queue: one ring of the last depth events for all readers; each fid
// keeps only the sequence number of its next event, so a stalled reader
// costs nothing and loses only its own events.
#include <cstdio>
#include <cstring>

#include "server/kinds/kinds.h"
#include "server/orlop/internal.h"

namespace orlop {
namespace {

struct EventsBlock {
  StyxServer* server;
  uint16_t depth;
  uint16_t eventSize;
  uint16_t head;                // the slot of the next post
  uint32_t posted;
  uint16_t* lengths;            // depth of them, then the slots, in the same block
  uint8_t* slots;
};

// Longest "lost N events\n".
constexpr uint16_t LOST_LINE = 24;

int readEvents(StyxFid* fid, uint16_t count, uint32_t offset);
int openEvents(StyxFid* fid, uint16_t* iounit, uint8_t mode);

const NodeHandlers eventsHandlers = {readEvents, nullptr, openEvents, nullptr, nullptr, nullptr};

EventsBlock* blockOf(const StyxNode* node) {
  if (node == nullptr || node->handlers.read != readEvents) return nullptr;
  return static_cast<EventsBlock*>(node->aux);
}

uint16_t slotOf(const EventsBlock* b, uint32_t sequence) {
  const uint32_t back = b->posted - sequence;  // 1 .. depth
  return static_cast<uint16_t>((b->head + b->depth - back % b->depth) % b->depth);
}

bool pending(const EventsBlock* b, const StyxFid* fid) { return fid->eventNext != b->posted; }

// The fid's reply of at most count bytes, in a block from the allocator
// (null when none can be had); the fid moves past what it holds.
uint8_t* compose(EventsBlock* b, StyxFid* fid, uint16_t count, uint16_t* length) {
  uint32_t behind = b->posted - fid->eventNext;
  uint32_t lost = 0;
  if (behind > b->depth) {
    lost = behind - b->depth;
    behind = b->depth;
  }
  uint32_t need = lost != 0 ? LOST_LINE : 0;
  for (uint32_t s = b->posted - behind; s != b->posted; ++s) need += b->lengths[slotOf(b, s)];
  if (need > count) need = count;
  auto* out = static_cast<uint8_t*>(allocZeroed(need));
  if (out == nullptr) return nullptr;
  uint16_t used = 0;
  if (lost != 0) {
    char line[LOST_LINE + 1];
    const int n = std::snprintf(line, sizeof line, "lost %lu events\n", static_cast<unsigned long>(lost));
    used = static_cast<uint16_t>(n < 0 ? 0 : (static_cast<uint32_t>(n) < need ? n : need));
    std::memcpy(out, line, used);
  }
  uint32_t s = b->posted - behind;
  for (; s != b->posted; ++s) {
    const uint16_t slot = slotOf(b, s);
    uint16_t size = b->lengths[slot];
    const bool first = used == 0;
    if (size > need - used) {
      // An event is never split across reads, but one alone is cut to fit.
      if (!first) break;
      size = static_cast<uint16_t>(need - used);
    }
    std::memcpy(out + used, b->slots + static_cast<size_t>(slot) * b->eventSize, size);
    used = static_cast<uint16_t>(used + size);
    if (first && size < b->lengths[slot]) {
      ++s;
      break;
    }
  }
  fid->eventNext = s;
  *length = used;
  return out;
}

int readEvents(StyxFid* fid, uint16_t count, uint32_t) {
  EventsBlock* b = blockOf(fid->node);
  if (!pending(b, fid)) {
    uint32_t ticket = 0;
    return holdRead(fid, &ticket, nullptr, nullptr);
  }
  uint16_t length = 0;
  uint8_t* out = compose(b, fid, count, &length);
  if (out == nullptr) return handlerError(ServerError::NoMemory);
  replyRead(fid, length, out);
  releaseMemory(out);
  return 0;
}

int openEvents(StyxFid* fid, uint16_t*, uint8_t) {
  fid->eventNext = blockOf(fid->node)->posted;
  return 0;
}

// A held read of this file whose fid has an event waiting, or 0.
uint32_t nextAnswerable(const EventsBlock* b, const StyxNode* node) {
  for (const HeldRead* h = b->server->held; h != nullptr; h = h->next) {
    if (h->fid->node == node && pending(b, h->fid)) return h->ticket;
  }
  return 0;
}

}  // namespace

StyxNode* createEventsFile(StyxServer* server, StyxNode* parent, const char* name,
                           uint16_t depth, uint16_t eventSize) {
  if (server == nullptr || depth == 0 || eventSize == 0) return nullptr;
  const size_t size = sizeof(EventsBlock) + depth * sizeof(uint16_t) +
                      static_cast<size_t>(depth) * eventSize;
  auto* memory = static_cast<uint8_t*>(allocZeroed(size));
  if (memory == nullptr) return nullptr;
  auto* b = new (memory) EventsBlock{};
  b->server = server;
  b->depth = depth;
  b->eventSize = eventSize;
  b->lengths = reinterpret_cast<uint16_t*>(memory + sizeof(EventsBlock));
  b->slots = memory + sizeof(EventsBlock) + depth * sizeof(uint16_t);
  return kinds::adoptBlock(server, parent, name, &eventsHandlers, b);
}

namespace {

void store(EventsBlock* b, const uint8_t* data, uint16_t length) {
  std::memcpy(b->slots + static_cast<size_t>(b->head) * b->eventSize, data, length);
  b->lengths[b->head] = length;
  b->head = static_cast<uint16_t>((b->head + 1) % b->depth);
  ++b->posted;
}

bool fits(const EventsBlock* b, const uint8_t* data, uint16_t length) {
  // An empty event would read as the end of the file.
  return length != 0 && length <= b->eventSize && data != nullptr;
}

void answerWaiting(EventsBlock* b, StyxNode* events) {
  // Each answer ends one held read, so this ends; a fid with two reads
  // held gets the event in the first and leaves the second waiting.
  for (uint32_t ticket = nextAnswerable(b, events); ticket != 0;
       ticket = nextAnswerable(b, events)) {
    uint16_t count = 0;
    StyxFid* fid = heldFid(b->server, ticket, &count);
    uint16_t size = 0;
    uint8_t* out = compose(b, fid, count, &size);
    if (out == nullptr) {
      refuseHeld(b->server, ticket, errorText(b->server, ServerError::NoMemory));
      continue;
    }
    answerHeld(b->server, ticket, size, out);
    releaseMemory(out);
  }
}

}  // namespace

int postEvent(StyxNode* events, const uint8_t* data, uint16_t length) {
  EventsBlock* b = blockOf(events);
  if (b == nullptr || !fits(b, data, length)) return -1;
  store(b, data, length);
  answerWaiting(b, events);
  return 0;
}

int postEvents(StyxNode* events, uint32_t skipped, const uint8_t* const* data,
               const uint16_t* lengths, uint32_t count) {
  EventsBlock* b = blockOf(events);
  if (b == nullptr || (skipped != 0 && count < b->depth) || (count != 0 && (data == nullptr || lengths == nullptr))) {
    return -1;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!fits(b, data[i], lengths[i])) return -1;
  }
  b->posted += skipped;
  b->head = static_cast<uint16_t>((b->head + skipped % b->depth) % b->depth);
  for (uint32_t i = 0; i < count; ++i) store(b, data[i], lengths[i]);
  answerWaiting(b, events);
  return 0;
}

uint32_t eventsPosted(const StyxNode* events) {
  const EventsBlock* b = blockOf(events);
  return b != nullptr ? b->posted : 0;
}

}  // namespace orlop

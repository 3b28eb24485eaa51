#include "client/pipeline.h"

#include "client/stopping.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "client/stopping.h"
#include "client/vireo.h"
#include "wire/bytes.h"

namespace vireo {

namespace {

// Tags in flight to the numbers of their requests: open addressing with
// linear probing, grown while at most half full, so a reply finds its
// request in a probe or two however many are in flight.
class TagIndex {
 public:
  TagIndex() : slots_(64) {}

  void put(uint16_t tag, size_t n) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    size_t at = home(tag);
    while (slots_[at].used) at = next(at);
    slots_[at] = Slot{n, tag, true};
    ++used_;
  }
  // The number of the request in flight under tag, or false.
  bool take(uint16_t tag, size_t& n) {
    for (size_t at = home(tag); slots_[at].used; at = next(at)) {
      if (slots_[at].tag == tag) {
        n = slots_[at].n;
        erase(at);
        return true;
      }
    }
    return false;
  }
  void clear() {
    if (used_ == 0) return;
    for (Slot& slot : slots_) slot.used = false;
    used_ = 0;
  }

 private:
  struct Slot {
    size_t n = 0;
    uint16_t tag = 0;
    bool used = false;
  };
  size_t home(uint16_t tag) const { return tag & (slots_.size() - 1); }
  size_t next(size_t at) const { return (at + 1) & (slots_.size() - 1); }
  // Shifts the slots after a hole back over it, so that probing never
  // needs markers of removed tags.
  void erase(size_t hole) {
    slots_[hole].used = false;
    --used_;
    for (size_t at = next(hole); slots_[at].used; at = next(at)) {
      const size_t want = home(slots_[at].tag);
      const bool movable = hole <= at ? (want <= hole || want > at) : (want <= hole && want > at);
      if (movable) {
        slots_[hole] = slots_[at];
        slots_[at].used = false;
        hole = at;
      }
    }
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    used_ = 0;
    for (const Slot& slot : old) {
      if (slot.used) put(slot.tag, slot.n);
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

}  // namespace

struct PipelineState {
  struct Entry {
    Expected expected{};
    uint8_t* target = nullptr;
    size_t at = 0;         // where its packed request starts in packed
    uint16_t size = 0;
    bool sent = false;
    bool answered = false;
    bool direct = false;   // an Rread whose data went to the target
    // What callers use of the reply, kept as it was unpacked (in place,
    // so the bytes cannot be unpacked twice).
    uint8_t type = 0;
    uint8_t lastQidType = 0;
    uint16_t nwqid = 0;
    uint32_t count = 0;
    uint16_t nstat = 0;
    size_t dataAt = 0;     // Rread data or Rstat entry, within bytes
    std::string error;     // an Rerror's text
    std::string bytes;     // the reply (a direct Rread's head only)
  };

  // Entries [first, end) are the pipeline's; those past end keep their
  // strings' room for the next ones. Entries keep offsets, not pointers,
  // into their replies, so they may move.
  std::vector<Entry> entries;
  size_t first = 0;
  size_t end = 0;
  std::string packed;   // requests added and not yet sent, back to back
  std::string one;      // a single request, for transports that take one at a time
  std::string head;     // the head of the reply being received
  TagIndex tags;
  Pipeline::Reply reply;  // what await() last returned

  PipelineState() {
    entries.reserve(8);
    packed.reserve(256);
  }
  void reset() {
    first = end = 0;
    packed.clear();
    tags.clear();
  }
  Entry& push() {
    if (end == entries.size()) {
      entries.emplace_back();
    } else {
      Entry& reused = entries[end];
      reused.target = nullptr;
      reused.sent = reused.answered = reused.direct = false;
      reused.type = reused.lastQidType = 0;
      reused.nwqid = reused.nstat = 0;
      reused.count = 0;
      reused.dataAt = 0;
      reused.error.clear();
      reused.bytes.clear();
    }
    return entries[end++];
  }
  // Drops front entries; the vector is compacted once the dropped ones
  // outnumber the live, so a long transfer keeps to its window's room.
  void drop(size_t count) {
    first += count;
    if (first == end) {
      first = end = 0;
    } else if (first >= 16 && first * 2 >= end) {
      // Swapping keeps each string's room.
      std::rotate(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(first),
                  entries.begin() + static_cast<std::ptrdiff_t>(end));
      end -= first;
      first = 0;
    }
  }
};

Session::Session() = default;
Session::~Session() = default;

std::unique_ptr<PipelineState> Session::lendPipelineState() { return std::move(pipelineState_); }

void Session::returnPipelineState(std::unique_ptr<PipelineState> state) {
  if (pipelineState_ == nullptr) pipelineState_ = std::move(state);
}

Pipeline::Pipeline(Connection& connection, const ConnectionTraits& traits)
    : connection_(connection),
      traits_(traits),
      state_(connection.session().lendPipelineState()) {
  if (state_ == nullptr) state_.reset(new PipelineState());
  state_->reset();
}

Pipeline::~Pipeline() {
  try {
    drain();
  } catch (...) {
    // drain() has distrusted the connection and given the tags back.
  }
  connection_.session().returnPipelineState(std::move(state_));
}

bool Pipeline::answered(size_t n) const {
  return state_->entries[state_->first + (n - base_)].answered;
}

size_t Pipeline::add(const styx::StyxMessage& request, uint8_t* target) {
  const uint16_t length = styx::messageSize(request);
  if (length == 0 || length > traits_.maxMessage) throw Error("message too long", -1);
  PipelineState& s = *state_;
  PipelineState::Entry& entry = s.push();
  entry.expected = expectedFor(request);
  entry.target = request.type == styx::Tread ? target : nullptr;
  entry.at = s.packed.size();
  entry.size = length;
  s.packed.resize(entry.at + length);
  styx::packMessage(request, reinterpret_cast<uint8_t*>(&s.packed[entry.at]), length);
  return size_++;
}

void Pipeline::send() {
  if (broken_) throw NotConnectedError();
  if (unsent_ == size_) return;
  PipelineState& s = *state_;
  const bool batch = traits_.takesBatches;
  try {
    for (; unsent_ < size_; ++unsent_) {
      PipelineState::Entry& entry = s.entries[s.first + (unsent_ - base_)];
      const uint16_t tag = connection_.session().acquireTag();
      entry.expected.tag = tag;
      entry.sent = true;
      s.tags.put(tag, unsent_);
      ++inFlight_;
      s.packed[entry.at + 5] = static_cast<char>(tag & 0xFF);
      s.packed[entry.at + 6] = static_cast<char>(tag >> 8);
      if (!batch) {
        s.one.assign(s.packed, entry.at, entry.size);
        uint32_t count = entry.size;
        connection_.transmit(s.one, count);
      }
    }
    if (batch) {
      uint32_t count = static_cast<uint32_t>(s.packed.size());
      connection_.transmit(s.packed, count);
    }
    s.packed.clear();
  } catch (...) {
    // Whatever went out cannot be matched up any more.
    unsent_ = size_;
    s.packed.clear();
    fail();
    throw;
  }
}

void Pipeline::fail() {
  broken_ = true;
  connection_.distrust();
  PipelineState& s = *state_;
  for (size_t i = s.first; i < s.first + (unsent_ - base_); ++i) {
    PipelineState::Entry& entry = s.entries[i];
    if (entry.sent && !entry.answered) connection_.session().releaseTag(entry.expected.tag);
    entry.sent = false;
  }
  s.tags.clear();
  inFlight_ = 0;
}

void Pipeline::flushInFlight() {
  PipelineState& s = *state_;
  std::vector<uint16_t> tags;
  for (size_t i = s.first; i < s.first + (unsent_ - base_); ++i) {
    const PipelineState::Entry& entry = s.entries[i];
    if (entry.sent && !entry.answered) tags.push_back(entry.expected.tag);
  }
  try {
    flushRequests(connection_, tags.data(), tags.size());
  } catch (...) {
    fail();
    throw;
  }
  // The requests stay unanswered: asking for one again finds the pipeline
  // broken, as after any failure.
  for (size_t i = s.first; i < s.first + (unsent_ - base_); ++i) {
    PipelineState::Entry& entry = s.entries[i];
    if (entry.sent && !entry.answered) connection_.session().releaseTag(entry.expected.tag);
    entry.sent = false;
  }
  s.tags.clear();
  inFlight_ = 0;
  broken_ = true;
}

void Pipeline::receiveOne() {
  PipelineState& s = *state_;
  std::string& head = s.head;
  head.clear();
  const uint32_t length = receiveSize(connection_, head, traits_.maxMessage);
  // The head up to an Rread's count says where the data may go; a short
  // reply is taken whole at once, its few data bytes copied after.
  {
    constexpr uint32_t SHORT = 256;
    uint32_t count = (length <= SHORT ? length : std::min<uint32_t>(length, styx::RREADHEAD)) - 4;
    const size_t wanted = 4 + count;
    if (count != 0) connection_.receive(head, count);
    if (head.size() < wanted) {
      connection_.distrust();
      throw Error("no reply", -1);
    }
  }
  const uint8_t* h = reinterpret_cast<const uint8_t*>(head.data());
  size_t n = 0;
  if (head.size() < styx::HEADERSIZE || !s.tags.take(styx::wirebytes::get16(h + 5), n)) {
    // A tag nobody waits for: a stray or repeated reply.
    receiveBody(connection_, head, length);
    corrupt(connection_);
  }
  PipelineState::Entry* entry = &s.entries[s.first + (n - base_)];
  const uint32_t count = head.size() >= styx::RREADHEAD ? styx::wirebytes::get32(h + 7) : 0;
  entry->bytes.assign(head);
  if (entry->target != nullptr && h[4] == styx::Rread && count <= entry->expected.count &&
      length == styx::RREADHEAD + count && head.size() == styx::RREADHEAD) {
    uint32_t got = count;
    if (count != 0) connection_.receiveInto(entry->target, got);
    connection_.endReply();
    if (got != count) {
      connection_.distrust();
      throw Error("no reply", -1);
    }
    entry->direct = true;
    entry->type = styx::Rread;
    entry->count = count;
  } else {
    receiveBody(connection_, entry->bytes, length);
    styx::StyxMessage message;
    if (styx::unpackMessage(reinterpret_cast<uint8_t*>(&entry->bytes[0]),
                            static_cast<uint16_t>(length), message) != length ||
        !fits(message, entry->expected, entry->bytes)) {
      corrupt(connection_);
    }
    const uint8_t* start = reinterpret_cast<const uint8_t*>(entry->bytes.data());
    entry->type = message.type;
    entry->count = message.count;
    entry->nwqid = message.nwqid;
    if (message.nwqid != 0) entry->lastQidType = message.wqid[message.nwqid - 1].type;
    if (message.type == styx::Rerror) {
      entry->error = message.ename == nullptr ? std::string() : message.ename;
    } else if (message.type == styx::Rread && message.count != 0) {
      if (entry->target != nullptr) {
        std::memcpy(entry->target, message.data, message.count);
        entry->direct = true;
      } else {
        entry->dataAt = static_cast<size_t>(message.data - start);
      }
    } else if (message.type == styx::Rstat) {
      entry->dataAt = static_cast<size_t>(message.stat - start);
      entry->nstat = message.nstat;
    }
  }
  entry->answered = true;
  connection_.session().releaseTag(entry->expected.tag);
  --inFlight_;
}

Pipeline::Reply& Pipeline::await(size_t n) {
  if (n < base_ || n >= size_) throw std::out_of_range("no such request in the pipeline");
  const size_t slot = state_->first + (n - base_);
  if (!state_->entries[slot].sent && !state_->entries[slot].answered) send();
  while (!state_->entries[slot].answered) {
    if (broken_) throw NotConnectedError();
    try {
      receiveOne();
    } catch (const CallStopped&) {
      flushInFlight();
      throw;
    } catch (...) {
      fail();
      throw;
    }
  }
  const PipelineState::Entry& entry = state_->entries[slot];
  Pipeline::Reply& reply = state_->reply;
  reply.failed = entry.type == styx::Rerror;
  reply.error = entry.error;
  // Only the fields set here are kept for callers; clearing the whole
  // record each time would cost more than the reply.
  styx::StyxMessage& m = reply.message;
  m.data = nullptr;
  m.stat = nullptr;
  m.nstat = 0;
  m.type = entry.type;
  m.tag = entry.expected.tag;
  m.count = entry.count;
  m.nwqid = entry.nwqid;
  if (entry.nwqid != 0) m.wqid[entry.nwqid - 1].type = entry.lastQidType;
  const uint8_t* start = reinterpret_cast<const uint8_t*>(entry.bytes.data());
  if (entry.type == styx::Rread && entry.count != 0) {
    m.data = entry.direct ? entry.target : start + entry.dataAt;
  } else if (entry.type == styx::Rstat) {
    m.stat = start + entry.dataAt;
    m.nstat = entry.nstat;
  }
  return reply;
}

styx::StyxMessage& Pipeline::result(size_t n) {
  Reply& reply = await(n);
  if (reply.failed) throw Error(reply.error, -1);
  return reply.message;
}

void Pipeline::drain() {
  while (inFlight_ > 0 && !broken_) {
    try {
      receiveOne();
    } catch (const CallStopped&) {
      flushInFlight();
      throw;
    } catch (...) {
      fail();
      throw;
    }
  }
}

void Pipeline::forget(size_t below) {
  PipelineState& s = *state_;
  size_t dropped = 0;
  while (s.first + dropped < s.end && base_ + dropped < below &&
         s.entries[s.first + dropped].answered) {
    ++dropped;
  }
  if (dropped == 0) return;
  s.drop(dropped);
  base_ += dropped;
}

}  // namespace vireo

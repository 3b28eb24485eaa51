#include "client/pipeline.h"

#include <algorithm>
#include <cstring>

#include "client/vireo.h"
#include "wire/bytes.h"

namespace vireo {

Pipeline::Pipeline(Connection& connection) : connection_(connection) {
  entries_.reserve(8);
  packed_.reserve(256);
}

Pipeline::~Pipeline() {
  try {
    drain();
  } catch (...) {
    // drain() has distrusted the connection and given the tags back.
  }
}

size_t Pipeline::add(const styx::StyxMessage& request, uint8_t* target) {
  const uint16_t length = styx::messageSize(request);
  if (length == 0 || length > connection_.maxMessage()) throw Error("message too long", -1);
  entries_.emplace_back();
  Entry& entry = entries_.back();
  entry.expected = expectedFor(request);
  entry.target = request.type == styx::Tread ? target : nullptr;
  entry.at = packed_.size();
  entry.size = length;
  packed_.resize(entry.at + length);
  styx::packMessage(request, reinterpret_cast<uint8_t*>(&packed_[entry.at]), length);
  return size() - 1;
}

void Pipeline::send() {
  if (broken_) throw NotConnectedError();
  if (unsent_ == entries_.size()) return;
  const bool batch = connection_.takesBatches();
  try {
    for (; unsent_ < entries_.size(); ++unsent_) {
      Entry& entry = entries_[unsent_];
      const uint16_t tag = connection_.session().acquireTag();
      entry.expected.tag = tag;
      entry.sent = true;
      ++inFlight_;
      packed_[entry.at + 5] = static_cast<char>(tag & 0xFF);
      packed_[entry.at + 6] = static_cast<char>(tag >> 8);
      if (!batch) {
        one_.assign(packed_, entry.at, entry.size);
        uint32_t count = entry.size;
        connection_.transmit(one_, count);
      }
    }
    if (batch) {
      uint32_t count = static_cast<uint32_t>(packed_.size());
      connection_.transmit(packed_, count);
    }
    packed_.clear();
  } catch (...) {
    // Whatever went out cannot be matched up any more.
    unsent_ = entries_.size();
    packed_.clear();
    fail();
    throw;
  }
}

Pipeline::Entry* Pipeline::entryFor(uint16_t tag) {
  for (size_t i = 0; i < unsent_; ++i) {
    Entry& entry = entries_[i];
    if (entry.sent && !entry.answered && entry.expected.tag == tag) return &entry;
  }
  return nullptr;
}

void Pipeline::fail() {
  broken_ = true;
  connection_.distrust();
  for (size_t i = 0; i < unsent_; ++i) {
    Entry& entry = entries_[i];
    if (entry.sent && !entry.answered) connection_.session().releaseTag(entry.expected.tag);
    entry.sent = false;
  }
  inFlight_ = 0;
}

void Pipeline::receiveOne() {
  std::string head;
  const uint32_t length = receiveSize(connection_, head);
  // The head up to an Rread's count says where the data may go.
  {
    uint32_t count = std::min<uint32_t>(length, styx::RREADHEAD) - 4;
    const size_t wanted = 4 + count;
    if (count != 0) connection_.receive(head, count);
    if (head.size() < wanted) {
      connection_.distrust();
      throw Error("no reply", -1);
    }
  }
  const uint8_t* h = reinterpret_cast<const uint8_t*>(head.data());
  Entry* entry = head.size() >= styx::HEADERSIZE ? entryFor(styx::wirebytes::get16(h + 5)) : nullptr;
  if (entry == nullptr) {
    // A tag nobody waits for: a stray or repeated reply.
    receiveBody(connection_, head, length);
    corrupt(connection_);
  }
  const uint32_t count = head.size() >= styx::RREADHEAD ? styx::wirebytes::get32(h + 7) : 0;
  entry->bytes = std::move(head);
  if (entry->target != nullptr && h[4] == styx::Rread && count <= entry->expected.count &&
      length == styx::RREADHEAD + count) {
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
  Entry& entry = entries_.at(n - base_);
  if (!entry.sent && !entry.answered) send();
  while (!entry.answered) {
    if (broken_) throw NotConnectedError();
    try {
      receiveOne();
    } catch (...) {
      fail();
      throw;
    }
  }
  reply_.failed = entry.type == styx::Rerror;
  reply_.error = entry.error;
  // Only the fields set here are kept for callers; clearing the whole
  // record each time would cost more than the reply.
  styx::StyxMessage& m = reply_.message;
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
  return reply_;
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
    } catch (...) {
      fail();
      throw;
    }
  }
}

void Pipeline::forget(size_t below) {
  size_t dropped = 0;
  while (dropped < entries_.size() && base_ + dropped < below && entries_[dropped].answered) {
    ++dropped;
  }
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(dropped));
  base_ += dropped;
  unsent_ -= dropped;
}

}  // namespace vireo

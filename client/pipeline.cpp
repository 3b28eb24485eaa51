#include "client/pipeline.h"

#include <algorithm>
#include <cstring>

#include "client/vireo.h"
#include "wire/bytes.h"

namespace vireo {

Pipeline::Pipeline(Connection& connection) : connection_(connection) {}

Pipeline::~Pipeline() {
  try {
    drain();
  } catch (...) {
    // drain() has distrusted the connection and given the tags back.
  }
}

size_t Pipeline::add(const styx::StyxMessage& request, uint8_t* target) {
  Entry entry;
  entry.request = request;
  entry.target = request.type == styx::Tread ? target : nullptr;
  entry.sent = false;
  entry.answered = false;
  entries_.push_back(entry);
  return size() - 1;
}

void Pipeline::send() {
  if (broken_) throw NotConnectedError();
  // Every request is checked before any goes out, so a refused one leaves
  // nothing of its batch half sent.
  for (size_t i = unsent_; i < entries_.size(); ++i) {
    const uint16_t size = styx::messageSize(entries_[i].request);
    if (size == 0 || size > connection_.maxMessage()) throw Error("message too long", -1);
  }
  const bool batch = connection_.takesBatches();
  packed_.clear();
  try {
    for (; unsent_ < entries_.size(); ++unsent_) {
      Entry& entry = entries_[unsent_];
      const uint16_t size = styx::messageSize(entry.request);
      entry.request.tag = connection_.session().acquireTag();
      entry.expected = expectedFor(entry.request);
      entry.sent = true;
      ++inFlight_;
      const size_t at = batch ? packed_.size() : 0;
      packed_.resize(at + size);
      styx::packMessage(entry.request, reinterpret_cast<uint8_t*>(&packed_[at]), size);
      if (!batch) {
        uint32_t count = size;
        connection_.transmit(packed_, count);
      }
    }
    if (batch && !packed_.empty()) {
      uint32_t count = static_cast<uint32_t>(packed_.size());
      connection_.transmit(packed_, count);
    }
  } catch (...) {
    // Whatever went out cannot be matched up any more.
    unsent_ = entries_.size();
    fail();
    throw;
  }
}

Pipeline::Entry* Pipeline::entryFor(uint16_t tag) {
  for (size_t i = 0; i < unsent_; ++i) {
    Entry& entry = entries_[i];
    if (entry.sent && !entry.answered && entry.request.tag == tag) return &entry;
  }
  return nullptr;
}

void Pipeline::fail() {
  broken_ = true;
  connection_.distrust();
  for (size_t i = 0; i < unsent_; ++i) {
    Entry& entry = entries_[i];
    if (entry.sent && !entry.answered) connection_.session().releaseTag(entry.request.tag);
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
  Reply& reply = entry->reply;
  const uint32_t count = head.size() >= styx::RREADHEAD ? styx::wirebytes::get32(h + 7) : 0;
  if (entry->target != nullptr && h[4] == styx::Rread && count <= entry->expected.count &&
      length == styx::RREADHEAD + count) {
    uint32_t got = count;
    if (count != 0) connection_.receiveInto(entry->target, got);
    connection_.endReply();
    if (got != count) {
      connection_.distrust();
      throw Error("no reply", -1);
    }
    reply.bytes = head;
    reply.message = styx::StyxMessage();
    reply.message.type = styx::Rread;
    reply.message.tag = entry->request.tag;
    reply.message.count = count;
    reply.message.data = entry->target;
  } else {
    reply.bytes = head;
    receiveBody(connection_, reply.bytes, length);
    if (styx::unpackMessage(reinterpret_cast<uint8_t*>(&reply.bytes[0]),
                            static_cast<uint16_t>(length), reply.message) != length ||
        !fits(reply.message, entry->expected, reply.bytes)) {
      corrupt(connection_);
    }
    if (reply.message.type == styx::Rerror) {
      reply.failed = true;
      reply.error = reply.message.ename == nullptr ? std::string() : reply.message.ename;
    } else if (entry->target != nullptr && reply.message.count != 0) {
      std::memcpy(entry->target, reply.message.data, reply.message.count);
      reply.message.data = entry->target;
    }
  }
  for (size_t i = 0; i < unsent_ && &entries_[i] != entry; ++i) {
    if (entries_[i].sent && !entries_[i].answered) outOfOrder_ = true;
  }
  entry->answered = true;
  connection_.session().releaseTag(entry->request.tag);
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
  return entry.reply;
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
  while (!entries_.empty() && base_ < below && entries_.front().answered) {
    entries_.pop_front();
    ++base_;
    --unsent_;
  }
}

}  // namespace vireo

/*
 * Runs one request and its reply over a connection. transact leases a tag, notes what reply would
 * suit, packs and sends, then reads the reply's size, which tells how much is left to read, and
 * its body. The caller's message is replaced only after fits has accepted the reply. A reply cut
 * short, badly sized or unsuitable makes the connection distrusted before the error is thrown.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/reply.h"
#include "client/stopping.h"
#include "client/vireo.h"
#include "wire/bytes.h"

namespace vireo {
namespace {

// The request's tag, in flight from its sending to the end of its reply.
class TagLease {
 public:
  explicit TagLease(Session& session) : session_(session), tag_(session.acquireTag()) {}
  // Runs on a throw too, so the tag goes back however transact ends.
  ~TagLease() { session_.releaseTag(tag_); }
  TagLease(const TagLease&) = delete;
  TagLease& operator=(const TagLease&) = delete;
  uint16_t tag() const { return tag_; }

 private:
  Session& session_;
  uint16_t tag_;
};

}  // namespace

void corrupt(Connection& connection) {
  connection.distrust();
  throw Error("message corrupt", -1);
}

bool fits(const StyxMessage& reply, const Expected& expected, const std::string& bytes) {
  if (reply.tag != expected.tag) return false;
  if (reply.type == styx::Rerror) return true;
  if (reply.type != expected.type) return false;
  switch (reply.type) {
    case styx::Rread:
    case styx::Rwrite:
      if (reply.count > expected.count) return false;
      break;
    case styx::Rwalk:
      if (reply.nwqid > expected.nwname) return false;
      break;
    case styx::Rstat: {
      // The entry's own size field must end inside the stat bytes.
      if (reply.nstat < 2 || reply.stat == nullptr) return false;
      // The size field leaves out its own 2 bytes: a field of 58 declares 60, and nstat must be at
      // least that.
      const size_t declared = 2u + (reply.stat[0] | (reply.stat[1] << 8));
      const size_t start = static_cast<size_t>(
          reply.stat - reinterpret_cast<const uint8_t*>(bytes.data()));
      return declared <= reply.nstat && start + reply.nstat <= bytes.size();
    }
    default:
      return true;
  }
  return true;
}


void transact(Connection& connection, Transaction& t) {
  const TagLease lease(connection.session());
  t.message.tag = lease.tag();
  const Expected expected = expectedFor(t.message);

  const uint16_t size = styx::messageSize(t.message);
  const uint32_t maxMessage = connection.maxMessage();
  if (size == 0 || size > maxMessage) throw Error("message too long", -1);
  std::string request(size, '\0');
  if (styx::packMessage(t.message, reinterpret_cast<uint8_t*>(&request[0]), size) != size) {
    throw Error("message too long", -1);
  }
  uint32_t count = size;
  connection.transmit(request, count);

  std::string& reply = t.reply;
  // Both receive helpers judge what has arrived by the size of reply, so bytes left from an
  // earlier exchange would pass for new ones.
  reply.clear();
  uint32_t length = 0;
  try {
    length = receiveSize(connection, reply, maxMessage);
  } catch (const CallStopped&) {
    // The lease is still held here, so the tag goes back to the session only after the flush has
    // ended.
    const uint16_t tag = lease.tag();
    flushRequests(connection, &tag, 1);
    throw;
  }
  receiveBody(connection, reply, length);

  StyxMessage unpacked;
  if (styx::unpackMessage(reinterpret_cast<uint8_t*>(&reply[0]),
                          static_cast<uint16_t>(length), unpacked) != length ||
      !fits(unpacked, expected, reply)) {
    corrupt(connection);
  }
  t.message = unpacked;
  if (t.message.type == styx::Rerror) {
    throw Error(t.message.ename == nullptr ? std::string() : std::string(t.message.ename), -1);
  }
}


uint32_t receiveSize(Connection& connection, std::string& reply, uint32_t maxMessage) {
  uint32_t count = 4;
  connection.receive(reply, count);
  if (reply.size() < 4) {
    connection.distrust();
    throw Error("no reply", -1);
  }
  const uint32_t length = styx::wirebytes::get32(reinterpret_cast<const uint8_t*>(reply.data()));
  if (length < 4) {
    connection.distrust();
    throw Error("bad message size", -1);
  }
  // Refused before the body is asked for, so a wild size never starts a large read.
  if (length > std::min<uint32_t>(maxMessage, styx::MAXMESSAGE)) corrupt(connection);
  return length;
}

void receiveBody(Connection& connection, std::string& reply, uint32_t length) {
  if (length > reply.size()) {
    // length includes the size bytes already in reply: 11 with 4 held leaves 7 to ask for.
    uint32_t count = length - static_cast<uint32_t>(reply.size());
    connection.receive(reply, count);
  }
  // Comes before the length check, so a reply that fell short is ended too.
  connection.endReply();
  if (reply.size() < length) {
    connection.distrust();
    throw Error("no reply", -1);
  }
}

}  // namespace vireo

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/vireo.h"

namespace vireo {
namespace {

uint32_t get32(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24);
}

[[noreturn]] void corrupt() { throw Error("message corrupt", -1); }

// What a reply may be, taken from the request before the record is reused.
struct Expected {
  uint8_t type;
  uint16_t tag;
  uint32_t count;
  uint16_t nwname;
};

void check(const StyxMessage& reply, const Expected& expected, const std::string& bytes) {
  if (reply.tag != expected.tag) corrupt();
  if (reply.type == styx::Rerror) return;
  if (reply.type != expected.type) corrupt();
  switch (reply.type) {
    case styx::Rread:
    case styx::Rwrite:
      if (reply.count > expected.count) corrupt();
      break;
    case styx::Rwalk:
      if (reply.nwqid > expected.nwname) corrupt();
      break;
    case styx::Rstat: {
      // The entry's own size field must end inside the stat bytes.
      if (reply.nstat < 2 || reply.stat == nullptr) corrupt();
      const size_t declared = 2u + (reply.stat[0] | (reply.stat[1] << 8));
      const size_t start = static_cast<size_t>(
          reply.stat - reinterpret_cast<const uint8_t*>(bytes.data()));
      if (declared > reply.nstat || start + reply.nstat > bytes.size()) corrupt();
      break;
    }
    default:
      break;
  }
}

}  // namespace

void transact(Connection& connection, Transaction& t) {
  const Expected expected{static_cast<uint8_t>(t.message.type + 1), t.message.tag,
                          t.message.count, t.message.nwname};

  const uint16_t size = styx::messageSize(t.message);
  if (size == 0 || size > connection.maxMessage()) throw Error("message too long", -1);
  std::string request(size, '\0');
  if (styx::packMessage(t.message, reinterpret_cast<uint8_t*>(&request[0]), size) != size) {
    throw Error("message too long", -1);
  }
  uint32_t count = size;
  connection.transmit(request, count);

  std::string& reply = t.reply;
  reply.clear();
  count = 4;
  connection.receive(reply, count);
  if (reply.size() < 4) throw Error("no reply", -1);
  const uint32_t length = get32(reply, 0);
  if (length < 4) throw Error("bad message size", -1);
  if (length > styx::MAXMESSAGE) {
    connection.endReply();
    corrupt();
  }
  if (length > 4) {
    count = length - 4;
    connection.receive(reply, count);
  }
  connection.endReply();
  if (reply.size() < length) throw Error("no reply", -1);

  StyxMessage unpacked;
  if (styx::unpackMessage(reinterpret_cast<uint8_t*>(&reply[0]),
                          static_cast<uint16_t>(length), unpacked) != length) {
    corrupt();
  }
  check(unpacked, expected, reply);
  t.message = unpacked;
  if (t.message.type == styx::Rerror) {
    throw Error(t.message.ename == nullptr ? std::string() : std::string(t.message.ename), -1);
  }
}

}  // namespace vireo

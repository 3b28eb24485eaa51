// A connection's session: its Tversion, and the tags and fid numbers its
// clients share.
#include <cstring>
#include <string>

#include "client/vireo.h"
#include "wire/bytes.h"

namespace vireo {
namespace {

// Hands out tags and fid numbers from bitmaps searched by a rotating cursor, and opens a
// connection by exchanging Tversion for Rversion. startSession reads the answer in two steps, size
// field then body, and stores the handshake only after its checks pass, returning the message size
// the server settled on. The last two methods belong to Connection: a receive that goes through a
// string, and the window's bounds.
constexpr const char* VERSION = "9P2000";
// Below this not even a directory entry with a short name fits a reply.
constexpr uint32_t MINIMUM_MSIZE = 256;
// 9P2000.L's error reply, which a server speaking only that dialect sends
// where a 9P2000 server would answer Rversion.
constexpr uint8_t RLERROR = 7;

}  // namespace

// The search starts after the tag last handed out, so a released number tends to rest before it is
// reused. The cursor skips NOTAG, which the protocol keeps for Tversion, and wraps to 1, so 65534
// is followed by 1.
uint16_t Session::acquireTag() {
  for (uint32_t tried = 0; tried < styx::NOTAG; ++tried) {
    const uint16_t tag = nextTag_;
    nextTag_ = nextTag_ + 1 == styx::NOTAG ? 1 : static_cast<uint16_t>(nextTag_ + 1);
    if (!tagInFlight(tag)) {
      tagsInFlight_[tag / 64] |= uint64_t{1} << (tag % 64);
      return tag;
    }
  }
  throw Error("too many requests in flight", -1);
}

void Session::releaseTag(uint16_t tag) { tagsInFlight_[tag / 64] &= ~(uint64_t{1} << (tag % 64)); }

// A full range fails on fidCount_ alone, without a scan. Otherwise the cursor goes round from
// FIRSTFID to LASTFID until it meets a clear bit. Bit and count must change together, as the first
// test relies on it.
uint32_t Session::acquireFid() {
  constexpr uint32_t span = LASTFID - FIRSTFID + 1;
  if (fidCount_ >= span) throw Error("cannot get a fid", -1);
  for (uint32_t tried = 0; tried < span; ++tried) {
    const uint32_t fid = nextFid_;
    nextFid_ = nextFid_ >= LASTFID ? FIRSTFID : nextFid_ + 1;
    uint64_t& word = fidsHeld_[fid / 64];
    const uint64_t bit = uint64_t{1} << (fid % 64);
    if ((word & bit) == 0) {
      word |= bit;
      ++fidCount_;
      return fid;
    }
  }
  throw Error("cannot get a fid", -1);
}

void Session::releaseFid(uint32_t fid) {
  // Numbers outside the range were never handed out.
  if (fid < FIRSTFID || fid > LASTFID) return;
  uint64_t& word = fidsHeld_[fid / 64];
  const uint64_t bit = uint64_t{1} << (fid % 64);
  // A second release of the same fid stops here; counting it again would let fidCount_ fall below
  // the bits set.
  if ((word & bit) == 0) return;
  word &= ~bit;
  --fidCount_;
}

bool Session::claimRootFids() {
  if (rootFidsHeld_) return false;
  rootFidsHeld_ = true;
  return true;
}

uint32_t startSession(Connection& connection, uint32_t msize) {
  const std::string& name = connection.name();
  styx::StyxMessage request;
  request.type = styx::Tversion;
  request.tag = styx::NOTAG;
  request.msize = msize;
  request.version = VERSION;
  std::string bytes(styx::messageSize(request), '\0');
  uint32_t count = styx::packMessage(request, reinterpret_cast<uint8_t*>(&bytes[0]), bytes.size());
  if (count == 0) throw Error("cannot pack Tversion", -1);
  Connection::Handshake handshake;
  handshake.request = bytes;
  handshake.sent = std::chrono::steady_clock::now();
  connection.transmit(bytes, count);

  auto malformed = [&]() -> Error {
    connection.distrust();
    return Error("malformed answer to Tversion from " + name, -1);
  };
  std::string reply;
  count = 4;
  connection.receive(reply, count);
  if (reply.size() < 4) throw Error(name + " did not answer Tversion", -1);
  const uint32_t length = styx::wirebytes::get32(reinterpret_cast<const uint8_t*>(reply.data()));
  // Checked before use: a length under 4 would make length - 4 wrap, and reading the type at
  // reply[4] needs a whole header.
  if (length < styx::HEADERSIZE || length > msize || length > styx::MAXMESSAGE) throw malformed();
  // The body is added after the size field, so only the rest is asked for: an Rversion naming
  // 9P2000 has 19 bytes, 4 read already and 15 to come.
  count = length - 4;
  connection.receive(reply, count);
  connection.endReply();
  if (reply.size() < length) throw Error(name + " did not answer Tversion", -1);
  handshake.answered = std::chrono::steady_clock::now();
  handshake.reply = reply;

  // Tested on the raw byte before unpacking, because 9P2000 itself has no message of this type.
  if (static_cast<uint8_t>(reply[4]) == RLERROR) {
    throw Error(name + " speaks 9P2000.L, not " + VERSION, -1);
  }
  styx::StyxMessage answer;
  if (styx::unpackMessage(reinterpret_cast<uint8_t*>(&reply[0]), static_cast<uint16_t>(length),
                          answer) != length) {
    throw malformed();
  }
  if (answer.type == styx::Rerror) {
    throw Error(name + " refused version " + VERSION + ": " + (answer.ename ? answer.ename : ""),
                -1);
  }
  if (answer.type != styx::Rversion) {
    throw Error("answer to Tversion from " + name + " has type " + std::to_string(answer.type),
                -1);
  }
  if (answer.tag != styx::NOTAG) {
    throw Error("answer to Tversion from " + name + " has tag " + std::to_string(answer.tag), -1);
  }
  const char* version = answer.version ? answer.version : "";
  if (std::strcmp(version, "unknown") == 0) {
    throw Error(name + " does not speak " + VERSION + ": it answered version \"unknown\"", -1);
  }
  if (std::strcmp(version, VERSION) != 0) {
    throw Error(name + " speaks version \"" + version + "\", not " + VERSION, -1);
  }
  // A server may lower msize but not raise it: with 8192 asked, 4096 is returned as it stands,
  // while 9000 and 200 both throw.
  if (answer.msize > msize) {
    throw Error(name + " set msize " + std::to_string(answer.msize) + ", above the " +
                    std::to_string(msize) + " asked",
                -1);
  }
  if (answer.msize < MINIMUM_MSIZE) {
    throw Error(name + " set msize " + std::to_string(answer.msize) +
                    ", below the least usable " + std::to_string(MINIMUM_MSIZE),
                -1);
  }
  connection.setHandshake(std::move(handshake));
  return answer.msize;
}

}  // namespace vireo

namespace vireo {

// On entry count is the room at into; on return it is no more than the bytes that came, so a short
// delivery copies only those.
void Connection::receiveInto(uint8_t* into, uint32_t& count) {
  std::string bytes;
  bytes.reserve(count);
  receive(bytes, count);
  if (count > bytes.size()) count = static_cast<uint32_t>(bytes.size());
  if (count != 0) std::memcpy(into, bytes.data(), count);
}

void Connection::setWindow(uint32_t messages) {
  if (messages == 0 || messages > MAXWINDOW) {
    throw Error("window must be 1 to " + std::to_string(MAXWINDOW) + " messages", -1);
  }
  window_ = messages;
}

}  // namespace vireo

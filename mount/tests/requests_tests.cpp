// The Twstat the mount sends changes only what it was asked to: every
// other field carries the protocol's "leave it" value, all bits set or an
// empty text, dev included (four bytes on the wire).
#include <gtest/gtest.h>

#include <string>

#include "client/vireo.h"
#include "mount/requests.h"
#include "wire/bytes.h"
#include "wire/styx.h"

namespace {

using styx::wirebytes::get16;
using styx::wirebytes::get32;
using styx::wirebytes::get64;

// Attaches, then answers every request with an empty reply of its type and
// keeps the last request sent.
class Recorder : public vireo::Connection {
 public:
  const std::string& name() const override { return name_; }
  bool isConnected() const override { return true; }
  // Builds the reply at once, so that receive has it whole, and keeps only the first count bytes
  // as the request.
  void transmit(std::string& bytes, uint32_t& count) override {
    last.assign(bytes, 0, count);
    const auto* b = reinterpret_cast<const uint8_t*>(last.data());
    // A message starts with a 4-byte size, a type byte and a 2-byte tag, hence offsets 4 and 5.
    const uint8_t type = b[4];
    const uint16_t tag = get16(b + 5);
    styx::StyxMessage reply;
    // In this protocol a reply's type is its request's plus one.
    reply.type = static_cast<uint8_t>(type + 1);
    reply.tag = tag;
    // The root a client attaches to is a directory, and its qid has to say so.
    if (type == styx::Tattach) reply.qid.type = styx::QTDIR;
    pending_.assign(styx::messageSize(reply), '\0');
    styx::packMessage(reply, reinterpret_cast<uint8_t*>(&pending_[0]), pending_.size());
  }
  void receive(std::string& into, uint32_t& count) override {
    // Hands over at most what was asked for and sets count to what was given, so a reply can be
    // fetched in pieces.
    count = std::min<uint32_t>(count, static_cast<uint32_t>(pending_.size()));
    into.append(pending_, 0, count);
    pending_.erase(0, count);
  }
  void endReply() override { pending_.clear(); }

  std::string last;

 private:
  std::string name_ = "recorder";
  std::string pending_;
};

struct Sent {
  uint16_t type, nstat, size;
  uint32_t dev, mode, atime, mtime;
  uint8_t qidType;
  uint32_t qidVersion;
  uint64_t qidPath, length;
  std::string name, uid, gid, muid;
};

// Takes a Twstat apart at fixed offsets: 7 bytes of header, 4 of fid and 2 of nstat put the entry
// at 13. A failed expectation is reported but does not stop the decoding.
Sent decode(const std::string& message) {
  const auto* b = reinterpret_cast<const uint8_t*>(message.data());
  EXPECT_EQ(b[4], styx::Twstat);
  Sent s{};
  s.nstat = get16(b + 11);
  const uint8_t* e = b + 13;
  EXPECT_EQ(13u + s.nstat, message.size());
  s.size = get16(e);
  // An entry's size field does not count its own two bytes.
  EXPECT_EQ(s.size + 2u, s.nstat);
  s.type = get16(e + 2);
  s.dev = get32(e + 4);
  s.qidType = e[8];
  s.qidVersion = get32(e + 9);
  s.qidPath = get64(e + 13);
  s.mode = get32(e + 21);
  s.atime = get32(e + 25);
  s.mtime = get32(e + 29);
  s.length = get64(e + 33);
  // The fixed part is 2 + 2 + 4 + 13 + 4 + 4 + 4 + 8 = 41 bytes: size, type, dev, qid, mode, two
  // times and length.
  size_t at = 41;
  for (std::string* text : {&s.name, &s.uid, &s.gid, &s.muid}) {
    const uint16_t n = get16(e + at);
    text->assign(reinterpret_cast<const char*>(e + at + 2), n);
    at += 2u + n;
  }
  // Four empty texts end at 49, and the name "renamed" moves that to 56.
  EXPECT_EQ(at, s.nstat);
  return s;
}

TEST(Wstat, ChangesOnlyWhatItIsAsked) {
  struct Case {
    const char* what;
    wicket_mount::Changes changes;
    uint32_t mode, mtime;
    uint64_t length;
    std::string name;
  };
  wicket_mount::Changes length, mode, mtime, name;
  length.setLength = true;
  // Zero is a real length here, told from "unchanged" by setLength.
  length.length = 0;
  mode.setMode = true;
  mode.mode = styx::DMDIR | 0750;
  mtime.setMtime = true;
  mtime.mtime = 1700000000;
  name.name = "renamed";
  const uint32_t keep32 = 0xFFFFFFFFu;
  const uint64_t keep64 = ~uint64_t{0};
  const Case cases[] = {
      {"length 0", length, keep32, keep32, 0, ""},
      {"mode", mode, styx::DMDIR | 0750, keep32, keep64, ""},
      {"mtime", mtime, keep32, 1700000000, keep64, ""},
      {"name", name, keep32, keep32, keep64, "renamed"},
  };
  Recorder link;
  vireo::Client client(&link);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Recorder answers for any fid, so 7 needs no walk before it.
    wicket_mount::wstat(client, 7, c.changes);
    const Sent s = decode(link.last);
    EXPECT_EQ(get32(reinterpret_cast<const uint8_t*>(link.last.data()) + 7), 7u);  // fid
    EXPECT_EQ(s.type, 0xFFFF);
    EXPECT_EQ(s.dev, keep32);
    EXPECT_EQ(s.qidType, 0xFF);
    EXPECT_EQ(s.qidVersion, keep32);
    EXPECT_EQ(s.qidPath, keep64);
    EXPECT_EQ(s.atime, keep32);
    EXPECT_EQ(s.mode, c.mode);
    EXPECT_EQ(s.mtime, c.mtime);
    EXPECT_EQ(s.length, c.length);
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.uid, "");
    EXPECT_EQ(s.gid, "");
    EXPECT_EQ(s.muid, "");
  }
}

}  // namespace

// Unpacking: in-place texts, the size field, and frames that must be refused.
#include <gtest/gtest.h>

#include <string>

#include "wire/styx.h"
#include "wire/tests/golden_messages.h"
#include "wire/tests/wire_test_util.h"

namespace {

using namespace styx;

const Bytes& golden(const std::string& name) {
  for (const GoldenMessage& g : goldenMessages()) {
    if (g.name == name) return g.wire;
  }
  ADD_FAILURE() << "no golden row " << name;
  static const Bytes none;
  return none;
}

uint16_t unpack(Bytes& b, StyxMessage& m) {
  return unpackMessage(b.data(), static_cast<uint16_t>(b.size()), m);
}

TEST(UnpackInPlace, RerrorTextMovesOverItsLengthPrefix) {
  Bytes b = golden("Rerror");  // 0C 00 00 00 6B 04 00 03 00 61 62 63
  StyxMessage m;
  ASSERT_EQ(unpack(b, m), 12);
  EXPECT_EQ(b[7], 0x03);  // first length byte untouched
  EXPECT_EQ(hex(Bytes(b.begin() + 8, b.end())), "61 62 63 00");
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(m.ename), b.data() + 8);
  EXPECT_STREQ(m.ename, "abc");
}

TEST(UnpackInPlace, TextsLeaveTheFollowingFieldAlone) {
  Bytes b = golden("Tcreate");
  StyxMessage m;
  ASSERT_EQ(unpack(b, m), b.size());
  EXPECT_STREQ(m.name, "new");
  EXPECT_EQ(m.perm, DMDIR | 0755u);
  EXPECT_EQ(m.mode, ORDWR);
  EXPECT_EQ(hex(Bytes(b.begin() + 16, b.end())), "ED 01 00 80 02");
}

TEST(UnpackSizeField, MustMatchWhereTheFieldsEnd) {
  Bytes tclunk = golden("Tclunk");

  Bytes saysTwelve = tclunk;
  saysTwelve[0] = 12;
  saysTwelve.push_back(0);  // twelve bytes present, fields end after eleven
  StyxMessage m;
  EXPECT_EQ(unpack(saysTwelve, m), 0);

  // Trailing bytes of the next message are allowed and left as they are.
  Bytes followed = tclunk;
  followed.resize(20, 0xC3);
  ASSERT_EQ(unpack(followed, m), 11);
  EXPECT_EQ(m.fid, 5u);
  EXPECT_EQ(m.tag, 1);
  EXPECT_EQ(hex(Bytes(followed.begin() + 11, followed.end())), hex(Bytes(9, 0xC3)));
}

TEST(UnpackSizeField, UpperTwoBytesAreIgnored) {
  Bytes b = golden("Tclunk");
  b[2] = 0xAB;
  b[3] = 0xCD;
  StyxMessage m;
  EXPECT_EQ(unpack(b, m), 11);
  EXPECT_EQ(m.fid, 5u);
}

TEST(UnpackSizeField, TextRunningPastSizeDoesNotTouchTheNextMessage) {
  Bytes b = golden("Rerror");
  b[7] = 5;  // ename claims two bytes more than the message holds
  b.resize(20, 0xC3);
  StyxMessage m;
  EXPECT_EQ(unpack(b, m), 0);
  EXPECT_EQ(hex(Bytes(b.begin() + 12, b.end())), hex(Bytes(8, 0xC3)));
}

TEST(UnpackTypeAndTag, AreStoredEvenWhenTheRestFails) {
  Bytes b = golden("Tread");
  b.resize(15);
  b[0] = 15;
  StyxMessage m;
  EXPECT_EQ(unpack(b, m), 0);
  EXPECT_EQ(m.type, Tread);
  EXPECT_EQ(m.tag, 9);
}

struct Frame {
  std::string label;
  Bytes bytes;  // exactly the bytes handed over, so an over-read is caught
};

Bytes patched(const std::string& row, size_t at, const Bytes& with) {
  Bytes b = golden(row);
  for (size_t i = 0; i < with.size(); ++i) b.at(at + i) = with[i];
  return b;
}

// A Twalk or Rwalk with seventeen elements, all of them present.
Bytes seventeen(uint8_t type) {
  Bytes body = type == Twalk ? concat({le32(1), le32(2), le16(17)}) : le16(17);
  for (int i = 0; i < 17; ++i) {
    body = concat({body, type == Twalk ? wireText("a") : Bytes(13, 0)});
  }
  return concat({le32(static_cast<uint32_t>(7 + body.size())), {type}, le16(1), body});
}

std::vector<Frame> malformedFrames() {
  std::vector<Frame> frames;
  for (const GoldenMessage& g : goldenMessages()) {
    const size_t n = g.wire.size();
    for (size_t k = 0; k < n; ++k) {
      // Cut short under the same size field, and cut with the size field agreeing.
      frames.push_back({g.name + " cut to " + std::to_string(k), Bytes(g.wire.begin(), g.wire.begin() + k)});
      if (k >= 4) {
        Bytes b(g.wire.begin(), g.wire.begin() + k);
        b[0] = static_cast<uint8_t>(k);
        b[1] = 0;
        frames.push_back({g.name + " cut to " + std::to_string(k) + " with its size", b});
      }
    }
    Bytes longer = g.wire;
    longer.push_back(0);
    longer[0] = static_cast<uint8_t>(n + 1);
    frames.push_back({g.name + " with size one too large", longer});
    Bytes shorter = g.wire;
    shorter[0] = static_cast<uint8_t>(n - 1);
    frames.push_back({g.name + " with size one too small", shorter});
  }

  // Counts larger than the bytes present, up to values that would wrap a sum.
  for (uint32_t count : {6u, 0x10000u, 0x7FFFFFFFu, 0xFFFFFFF5u, 0xFFFFFFFFu}) {
    const std::string c = " count " + std::to_string(count);
    frames.push_back({"Rread" + c, patched("Rread", 7, le32(count))});
    frames.push_back({"Twrite" + c, patched("Twrite", 19, le32(count))});
  }
  for (uint32_t nstat : {6u, 0xFFF7u, 0xFFFFu}) {
    const std::string c = " nstat " + std::to_string(nstat);
    frames.push_back({"Rstat" + c, patched("Rstat", 7, le16(nstat))});
    frames.push_back({"Twstat" + c, patched("Twstat", 11, le16(nstat))});
  }
  frames.push_back({"Rread count 4 of 5 bytes", patched("Rread", 7, le32(4))});
  frames.push_back({"Twalk names longer than sent", patched("Twalk", 22, le16(4))});
  frames.push_back({"Twalk nwname 17", seventeen(Twalk)});
  frames.push_back({"Rwalk nwqid 17", seventeen(Rwalk)});
  frames.push_back({"Twalk nwname 0xFFFF", patched("Twalk", 15, le16(0xFFFF))});
  frames.push_back({"Rwalk nwqid 3 of 2", patched("Rwalk", 7, le16(3))});

  for (int type : {0, 99, 106, 128, 255}) {
    frames.push_back({"type " + std::to_string(type), patched("Tclunk", 4, {static_cast<uint8_t>(type)})});
  }

  // A text holding a zero byte would read as a shorter, different text.
  const struct {
    const char* row;
    size_t at;
  } zeroes[] = {
      {"Tversion", 14}, {"Tauth", 13},   {"Tattach", 19}, {"Tattach", 25},
      {"Rerror", 10},   {"Rerror", 11},  {"Twalk", 25},   {"Tcreate", 15},
  };
  for (const auto& z : zeroes) {
    frames.push_back({std::string(z.row) + " zero byte at " + std::to_string(z.at), patched(z.row, z.at, {0})});
  }
  return frames;
}

TEST(UnpackMalformed, EveryFrameIsRefused) {
  for (Frame& f : malformedFrames()) {
    StyxMessage m;
    EXPECT_EQ(unpackMessage(f.bytes.data(), static_cast<uint16_t>(f.bytes.size()), m), 0) << f.label;
  }
}

TEST(UnpackMalformed, NoBytesAtAll) {
  StyxMessage m;
  EXPECT_EQ(unpackMessage(nullptr, 11, m), 0);
}

}  // namespace

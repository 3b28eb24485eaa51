// Every message type against bytes written out by hand: size, packing and
// unpacking back to the same record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "wire/styx.h"
#include "wire/tests/golden_messages.h"
#include "wire/tests/wire_test_util.h"

namespace {

using namespace styx;

class Golden : public ::testing::TestWithParam<GoldenMessage> {};

TEST_P(Golden, SizeMatchesTheWire) {
  const GoldenMessage& g = GetParam();
  StyxMessage m = g.make();
  // Rread's size covers the head only; its data is sent as a second piece.
  uint16_t expected = m.type == Rread ? RREADHEAD : static_cast<uint16_t>(g.wire.size());
  EXPECT_EQ(messageSize(m), expected);
}

TEST_P(Golden, PacksToTheBytes) {
  const GoldenMessage& g = GetParam();
  StyxMessage m = g.make();
  uint16_t size = messageSize(m);
  ASSERT_GT(size, 0);

  // Exactly the needed capacity must do, and nothing past size is written.
  Bytes buf(size + 8u, 0xEE);
  ASSERT_EQ(packMessage(m, buf.data(), size), size);
  Bytes packed(buf.begin(), buf.begin() + size);
  EXPECT_EQ(hex(packed), hex(Bytes(g.wire.begin(), g.wire.begin() + size)));
  EXPECT_EQ(hex(Bytes(buf.begin() + size, buf.end())), hex(Bytes(8, 0xEE)));
}

TEST_P(Golden, RefusesOneByteTooLittleRoomWithoutWriting) {
  const GoldenMessage& g = GetParam();
  StyxMessage m = g.make();
  uint16_t size = messageSize(m);
  Bytes buf(size, 0xEE);
  EXPECT_EQ(packMessage(m, buf.data(), size - 1u), 0);
  EXPECT_EQ(hex(buf), hex(Bytes(size, 0xEE)));
}

TEST_P(Golden, UnpacksBackToTheRecord) {
  const GoldenMessage& g = GetParam();
  StyxMessage original = g.make();
  Bytes wire = g.wire;
  StyxMessage m;
  ASSERT_EQ(unpackMessage(wire.data(), static_cast<uint16_t>(wire.size()), m), g.wire.size());
  EXPECT_EQ(m.type, original.type);
  EXPECT_EQ(m.tag, original.tag);

  // Packing the unpacked record reproduces the bytes, so every field that
  // reaches the wire came back; pointers must lie inside the unpacked bytes.
  uint16_t size = messageSize(m);
  ASSERT_GT(size, 0);
  Bytes again(size);
  ASSERT_EQ(packMessage(m, again.data(), again.size()), size);
  EXPECT_EQ(hex(again), hex(Bytes(g.wire.begin(), g.wire.begin() + size)));

  if (m.type == Rread || m.type == Twrite) {
    ASSERT_EQ(m.count, original.count);
    ASSERT_GE(m.data, wire.data());
    ASSERT_LE(m.data + m.count, wire.data() + wire.size());
    EXPECT_EQ(std::memcmp(m.data, original.data, m.count), 0);
  }
  if (m.type == Rstat || m.type == Twstat) {
    ASSERT_EQ(m.nstat, original.nstat);
    ASSERT_GE(m.stat, wire.data());
    EXPECT_EQ(std::memcmp(m.stat, original.stat, m.nstat), 0);
  }
}

std::string rowName(const ::testing::TestParamInfo<GoldenMessage>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(AllTypes, Golden, ::testing::ValuesIn(goldenMessages()), rowName);

TEST(GoldenTable, CoversEveryTypeButTerror) {
  bool seen[256] = {};
  for (const GoldenMessage& g : goldenMessages()) seen[g.make().type] = true;
  for (int t = Tversion; t <= Rwstat; ++t) {
    EXPECT_EQ(seen[t], t != Terror) << "type " << t;
  }
}

// Texts of an unpacked message are the same texts, zero-terminated.
TEST(UnpackTexts, ComeBackAsTheSameStrings) {
  StyxMessage m;
  m.type = Twalk;
  m.tag = 9;
  m.fid = 2;
  m.newfid = 10;
  const char* names[MAXWELEM];
  std::string storage[MAXWELEM];
  m.nwname = MAXWELEM;
  for (int i = 0; i < MAXWELEM; ++i) {
    storage[i] = std::string(static_cast<size_t>(i), 'a' + static_cast<char>(i));
    names[i] = storage[i].c_str();
    m.wname[i] = names[i];
  }
  uint16_t size = messageSize(m);
  ASSERT_GT(size, 0);
  Bytes wire(size);
  ASSERT_EQ(packMessage(m, wire.data(), wire.size()), size);

  StyxMessage u;
  ASSERT_EQ(unpackMessage(wire.data(), size, u), size);
  ASSERT_EQ(u.nwname, MAXWELEM);
  for (int i = 0; i < MAXWELEM; ++i) EXPECT_STREQ(u.wname[i], storage[i].c_str()) << i;
}

TEST(UnpackTexts, NullTextsComeBackEmpty) {
  StyxMessage m;
  m.type = Tattach;
  m.fid = 1;
  m.afid = NOFID;
  Bytes wire(messageSize(m));
  ASSERT_EQ(packMessage(m, wire.data(), wire.size()), 19);
  StyxMessage u;
  ASSERT_EQ(unpackMessage(wire.data(), 19, u), 19);
  EXPECT_STREQ(u.uname, "");
  EXPECT_STREQ(u.aname, "");
}

}  // namespace

// Directory entries: the fixed layout, short buffers, and unpacking into the
// caller's string area.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "wire/styx.h"
#include "wire/tests/wire_test_util.h"

namespace {

using namespace styx;

// Packs to MSGWIRE when the length argument is 10. The owner, group and last modifier stay null so
// that packing has to fill in "nobody", which gives 49 + 3 + 3 * 6 = 70 bytes.
DirEntry msgEntry() {
  DirEntry e;
  e.type = 0x1234;
  e.dev = 0xBEEF;
  e.qid.path = 0x11223344;
  e.qid.version = 7;
  e.qid.type = 0;
  e.mode = 0644;
  e.name = "msg";
  return e;
}

// The size field leaves out its own two bytes, so 70 bytes in all give 68 (0x44). Integers are
// little-endian: mode 0644 is octal for 0x1A4 and becomes A4 01 00 00. Other tests index this
// array by fixed offsets, with the text length prefixes at 41, 46, 54 and 62, so a name of another
// length would shift the last three.
const Bytes MSGWIRE = {
    0x44, 0x00,                                      // 0 size 68
    0x34, 0x12,                                      // 2 type
    0xEF, 0xBE, 0x00, 0x00,                          // 4 dev, upper bytes zero
    0x00,                                            // 8 qid type
    0x07, 0x00, 0x00, 0x00,                          // 9 qid version
    0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x00, 0x00,  // 13 qid path
    0xA4, 0x01, 0x00, 0x00,                          // 21 mode 0644
    0x00, 0x00, 0x00, 0x00,                          // 25 atime
    0x00, 0x00, 0x00, 0x00,                          // 29 mtime
    0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 33 length 10
    0x03, 0x00, 'm', 's', 'g',                // 41 name
    0x06, 0x00, 'n', 'o', 'b', 'o', 'd', 'y',        // uid
    0x06, 0x00, 'n', 'o', 'b', 'o', 'd', 'y',        // gid
    0x06, 0x00, 'n', 'o', 'b', 'o', 'd', 'y',        // muid
};

// The cast keeps only 16 bits of the size, so b must hold at most 65535 bytes.
uint16_t unpackInto(const Bytes& b, DirEntry& e, char* area, uint16_t capacity) {
  return unpackDirEntry(b.data(), static_cast<uint16_t>(b.size()), e, area, capacity);
}

TEST(DirEntryPack, MsgEntryMatchesTheWire) {
  DirEntry e = msgEntry();
  EXPECT_EQ(dirEntrySize(e), 70);
  // The ten bytes past the entry lie within the stated capacity, so only the 0xEE fill can show
  // that packing stops at 70.
  Bytes buf(80, 0xEE);
  ASSERT_EQ(packDirEntry(e, buf.data(), 80, 10), 70);
  EXPECT_EQ(hex(Bytes(buf.begin(), buf.begin() + 70)), hex(MSGWIRE));
  EXPECT_EQ(hex(Bytes(buf.begin() + 70, buf.end())), hex(Bytes(10, 0xEE)));
}

TEST(DirEntryPack, ReservedBytesAreZeroWhateverTheFields) {
  DirEntry e = msgEntry();
  e.type = 0xFFFF;
  e.dev = 0xFFFF;
  // The braces fill path, version and type in that order. The path has only its low 32 bits set,
  // so its upper half must come out as zero.
  e.qid = {0xFFFFFFFF, 0xFFFFFFFF, 0xFF};
  e.mode = 0xFFFFFFFF;
  e.length = 99;  // not read: the length argument is packed
  Bytes buf(70, 0xEE);
  ASSERT_EQ(packDirEntry(e, buf.data(), 70, 0xFFFFFFFF), 70);
  // Half-open byte ranges: dev's upper half, the path's upper half, atime with mtime (left at 0 by
  // msgEntry), and the upper half of the length.
  for (auto range : {std::make_pair(6, 8), std::make_pair(17, 21), std::make_pair(25, 33),
                     std::make_pair(37, 41)}) {
    for (int i = range.first; i < range.second; ++i) EXPECT_EQ(buf[i], 0) << "byte " << i;
  }
  EXPECT_EQ(hex(Bytes(buf.begin() + 33, buf.begin() + 37)), "FF FF FF FF");
}

TEST(DirEntryPack, NullNameIsEmpty) {
  DirEntry e = msgEntry();
  e.name = nullptr;
  EXPECT_EQ(dirEntrySize(e), 67);
  Bytes buf(67);
  ASSERT_EQ(packDirEntry(e, buf.data(), 67, 0), 67);
  // 0x41 is 65, the 67 bytes less the size field itself. The empty name keeps its two-byte prefix
  // at 41, so the owner's prefix 06 00 follows at 43.
  EXPECT_EQ(hex(Bytes(buf.begin(), buf.begin() + 2)), "41 00");
  EXPECT_EQ(hex(Bytes(buf.begin() + 41, buf.begin() + 45)), "00 00 06 00");
}

// A result of 2 cannot be confused with a packed entry, since the smallest one takes 49 bytes. The
// two bytes written then hold 68, from which a caller can work out the 70 bytes it needs.
TEST(DirEntryPack, ShortBuffers) {
  const struct {
    uint16_t capacity;
    uint16_t result;
    size_t written;  // bytes changed at the front
  } cases[] = {
      {0, 0, 0}, {1, 0, 0}, {2, 2, 2}, {50, 2, 2}, {69, 2, 2}, {70, 70, 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    Bytes buf(80, 0xEE);
    EXPECT_EQ(packDirEntry(msgEntry(), buf.data(), c.capacity, 10), c.result);
    Bytes expected = concat({Bytes(MSGWIRE.begin(), MSGWIRE.begin() + c.written),
                             Bytes(80 - c.written, 0xEE)});
    EXPECT_EQ(hex(buf), hex(expected));
  }
  EXPECT_EQ(packDirEntry(msgEntry(), nullptr, 70, 10), 0);
}

TEST(DirEntryPack, NameTooLongForAnEntry) {
  // An entry with an empty name and three "nobody" takes 67 bytes, so 65468 is the longest name
  // that fits. This one is a byte longer and brings the total to 65536.
  std::string name(65535 - 67 + 1, 'n');
  DirEntry e = msgEntry();
  e.name = name.c_str();
  EXPECT_EQ(dirEntrySize(e), 0);
  Bytes buf(65535, 0xEE);
  EXPECT_EQ(packDirEntry(e, buf.data(), 65535, 0), 0);
  EXPECT_EQ(buf[0], 0xEE);

  name.pop_back();
  // The pointer is fetched again because changing a std::string may invalidate what c_str()
  // returned earlier.
  e.name = name.c_str();
  EXPECT_EQ(dirEntrySize(e), 65535);
  EXPECT_EQ(packDirEntry(e, buf.data(), 65535, 0), 65535);
}

TEST(DirEntryUnpack, GivesBackTheFieldsAndCopiesTheTexts) {
  char area[64];
  std::memset(area, 'Z', sizeof area);
  DirEntry e;
  ASSERT_EQ(unpackInto(MSGWIRE, e, area, sizeof area), 70);
  EXPECT_EQ(e.type, 0x1234);
  EXPECT_EQ(e.dev, 0xBEEF);
  EXPECT_EQ(e.qid.type, 0);
  EXPECT_EQ(e.qid.version, 7u);
  EXPECT_EQ(e.qid.path, 0x11223344u);
  EXPECT_EQ(e.mode, 0644u);
  EXPECT_EQ(e.length, 10u);
  EXPECT_EQ(e.name, area);
  // The texts lie back to back in wire order, 4 + 7 + 7 + 7 = 25 bytes with their zeros. The
  // explicit length matters: without it the expected string would end at the first zero.
  EXPECT_EQ(std::string(area, 25), std::string("msg\0nobody\0nobody\0nobody\0", 25));
  EXPECT_EQ(area[25], 'Z');
}

TEST(DirEntryUnpack, WithoutAreaTheNameIsEmpty) {
  DirEntry e;
  ASSERT_EQ(unpackInto(MSGWIRE, e, nullptr, 0), 70);
  ASSERT_NE(e.name, nullptr);
  EXPECT_STREQ(e.name, "");
  EXPECT_EQ(e.length, 10u);
}

TEST(DirEntryUnpack, BytesItDoesNotReadMayHoldAnything) {
  // The size field and dev's upper half do not change the result.
  Bytes b = MSGWIRE;
  // The size field now reads 0xA5A5, yet the result stays 70, because it comes from the fixed part
  // and the four text lengths.
  for (int i : {0, 1, 6, 7}) b[i] = 0xA5;
  char area[32];
  DirEntry e;
  ASSERT_EQ(unpackInto(b, e, area, sizeof area), 70);
  EXPECT_EQ(e.dev, 0xBEEF);
  EXPECT_EQ(e.qid.path, 0x11223344u);
  EXPECT_EQ(e.length, 10u);
  EXPECT_STREQ(e.name, "msg");
}

TEST(DirEntryUnpack, PathAndLengthAre64BitsAndTimesAreKept) {
  Bytes b = MSGWIRE;
  // These are the upper halves of the path (17 to 20) and of the length (37 to 40).
  for (int i : {17, 18, 19, 20, 37, 38, 39, 40}) b[i] = 0x01;
  // Each time byte holds its own offset, so a swapped or shifted byte is visible: 25 to 28 are
  // 0x19 to 0x1C, which read as 0x1C1B1A19.
  for (int i = 25; i <= 32; ++i) b[i] = static_cast<uint8_t>(i);
  char area[32];
  DirEntry e;
  ASSERT_EQ(unpackInto(b, e, area, sizeof area), 70);
  EXPECT_EQ(e.qid.path, 0x0101010111223344u);
  EXPECT_EQ(e.length, 0x010101010000000Au);
  EXPECT_EQ(e.atime, 0x1C1B1A19u);
  EXPECT_EQ(e.mtime, 0x201F1E1Du);
  EXPECT_STREQ(e.uid, "nobody");
}

TEST(DirEntryUnpack, TheSmallestEntryHasFourEmptyTexts) {
  Bytes b(49, 0);
  char area[4];
  DirEntry e;
  EXPECT_EQ(unpackInto(b, e, area, sizeof area), 49);
  EXPECT_STREQ(e.name, "");
  EXPECT_EQ(unpackInto(b, e, area, 3), 0);  // four terminators need four bytes
}

TEST(DirEntryUnpack, StringAreaMustHoldAllFourTexts) {
  // "msg" and three "nobody", each with its zero: 25 bytes.
  const struct {
    uint16_t capacity;
    uint16_t result;
  } cases[] = {{0, 0}, {3, 0}, {4, 0}, {24, 0}, {25, 70}, {512, 70}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    // The extra byte is a guard the function is not told about. It also keeps area.data() non-null
    // at capacity 0, so that case tests an area that is too small and not a missing one.
    std::vector<char> area(c.capacity + 1u, 'Z');
    DirEntry e;
    EXPECT_EQ(unpackInto(MSGWIRE, e, area.data(), c.capacity), c.result);
    EXPECT_EQ(area[c.capacity], 'Z');
  }
}

TEST(DirEntryUnpack, MalformedEntriesAreRefused) {
  struct Case {
    std::string label;
    Bytes bytes;
  };
  std::vector<Case> cases;
  for (size_t k = 0; k < MSGWIRE.size(); ++k) {
    cases.push_back({"cut to " + std::to_string(k), Bytes(MSGWIRE.begin(), MSGWIRE.begin() + k)});
  }
  // A zero byte inside each of the four texts.
  for (size_t at : {43, 44, 50, 60, 68}) {
    // Offsets 43 and 44 fall in the name, 50 in the owner, 60 in the group and 68 in the last
    // modifier.
    Bytes b = MSGWIRE;
    b[at] = 0;
    cases.push_back({"zero byte at " + std::to_string(at), b});
  }
  for (size_t prefix : {41, 46, 54, 62}) {
    Bytes b = MSGWIRE;
    b[prefix] = 0xFF;
    b[prefix + 1] = 0xFF;
    cases.push_back({"text length 0xFFFF at " + std::to_string(prefix), b});
  }
  char area[512];
  for (const Case& c : cases) {
    DirEntry e;
    EXPECT_EQ(unpackInto(c.bytes, e, area, sizeof area), 0) << c.label;
    // Without an area nothing is copied, but the same bytes must still be refused, so the checks
    // may not depend on the copying.
    EXPECT_EQ(unpackInto(c.bytes, e, nullptr, 0), 0) << c.label << " without area";
  }
}

TEST(DirEntryUnpack, EntriesOneAfterAnother) {
  const char* names[] = {"", "a", "counter", nullptr};
  std::string longName(200, 'L');
  names[3] = longName.c_str();
  Bytes buf(1024);
  uint16_t used = 0;
  for (const char* name : names) {
    DirEntry e = msgEntry();
    e.name = name;
    // Each entry carries its own start offset as its length: 0, 67, 135 and 209. Reading back
    // compares that with a running sum of the sizes, which ties every entry to its place in the
    // buffer.
    uint16_t n = packDirEntry(e, buf.data() + used, static_cast<uint16_t>(buf.size() - used), used);
    ASSERT_EQ(n, dirEntrySize(e));
    used = static_cast<uint16_t>(used + n);
  }

  uint16_t at = 0;
  uint32_t expectedLength = 0;
  for (const char* name : names) {
    char area[512];
    DirEntry e;
    uint16_t n = unpackDirEntry(buf.data() + at, static_cast<uint16_t>(used - at), e, area, sizeof area);
    ASSERT_GT(n, 0) << name;
    EXPECT_STREQ(e.name, name);
    EXPECT_EQ(e.length, expectedLength);
    expectedLength += n;
    at = static_cast<uint16_t>(at + n);
  }
  EXPECT_EQ(at, used);
}

}  // namespace

// The helpers and the styx names are found here too, since the contents of an unnamed namespace
// are visible in the scope around it.
TEST(DirEntryPack, OwnersTimesAnd64BitFieldsRoundTrip) {
  DirEntry e = msgEntry();
  e.uid = "root";
  e.gid = "wheel";
  // An empty text is not a null one: it is packed with length 0 and does not turn into "nobody",
  // hence no fourth term in the size below.
  e.muid = "";
  e.atime = 1700000000;
  e.mtime = 1700000001;
  e.qid.path = 0x123456789ull;
  EXPECT_EQ(dirEntrySize(e), 49 + 3 + 4 + 5);
  Bytes b(dirEntrySize(e));
  // This is 0x140000003, which needs more than 32 bits, so a length cut to its lower half would
  // come back as 0x40000003.
  const uint64_t length = (5ull << 30) + 3;
  ASSERT_EQ(packDirEntry(e, b.data(), static_cast<uint16_t>(b.size()), length), b.size());
  char area[32];
  DirEntry back;
  ASSERT_EQ(unpackInto(b, back, area, sizeof area), b.size());
  EXPECT_STREQ(back.name, "msg");
  EXPECT_STREQ(back.uid, "root");
  EXPECT_STREQ(back.gid, "wheel");
  EXPECT_STREQ(back.muid, "");
  EXPECT_EQ(back.atime, e.atime);
  EXPECT_EQ(back.mtime, e.mtime);
  EXPECT_EQ(back.qid.path, e.qid.path);
  EXPECT_EQ(back.length, length);
}

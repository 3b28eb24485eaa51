// Where packing stops: type numbers, element counts, text and message lengths.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "wire/styx.h"
#include "wire/tests/wire_test_util.h"

namespace {

using namespace styx;

// The reference is to one static string, so each call overwrites the text of the call before. A
// c_str() taken from it is good only until the next call with another length.
const std::string& longText(size_t n) {
  static std::string storage;
  storage.assign(n, 'x');
  return storage;
}

// Shared in the same way as longText: the pointer put into a message holds until the next call.
Bytes& dataOf(size_t n) {
  static Bytes storage;
  storage.assign(n, 0x5A);
  return storage;
}

// The message is built by a function, not stored, so its pointers into the shared storage are
// taken just before they are used.
struct SizeCase {
  const char* label;
  std::function<StyxMessage()> make;
  uint16_t size;  // 0: cannot be packed
};

StyxMessage typed(uint8_t type) {
  StyxMessage m;
  m.type = type;
  return m;
}

// Most limits come as a pair of rows, the largest value that fits and the first that does not.
// Expected sizes are written as fixed bytes plus the variable part.
std::vector<SizeCase> sizeCases() {
  return {
      {"type 99", [] { return typed(99); }, 0},
      {"type 106 (Terror)", [] { return typed(Terror); }, 0},
      {"type 128", [] { return typed(128); }, 0},
      {"type 0", [] { return typed(0); }, 0},
      {"type 255", [] { return typed(255); }, 0},
      {"Twalk with 16 names",
       [] {
         // Fixed part 17: header 7 (size 4, type 1, tag 2), fid 4, newfid 4, nwname 2. Each
         // one-letter name adds 2 length bytes and 1 text byte, 65 in all.
         StyxMessage m = typed(Twalk);
         m.nwname = 16;
         for (auto& w : m.wname) w = "a";
         return m;
       },
       17 + 16 * 3},
      {"Twalk with 17 names",
       [] {
         StyxMessage m = typed(Twalk);
         m.nwname = 17;
         return m;
       },
       0},
      {"Twalk whose names pass 65535 bytes",
       [] {
         StyxMessage m = typed(Twalk);
         m.nwname = 16;
         // Each name fits its own length field; only the sum, 65553, is too large. Kept in 16 bits
         // it would wrap to 17 and look valid. All sixteen pointers share one storage, which works
         // because every call asks for the same length.
         for (auto& w : m.wname) w = longText(4094).c_str();  // 16 x 4096 + 17
         return m;
       },
       0},
      {"Rwalk with 16 qids",
       [] {
         StyxMessage m = typed(Rwalk);
         // Header 7 and nwqid 2 make 9, and each qid takes 13, so 217 bytes.
         m.nwqid = 16;
         return m;
       },
       9 + 13 * 16},
      {"Rwalk with 17 qids",
       [] {
         StyxMessage m = typed(Rwalk);
         m.nwqid = 17;
         return m;
       },
       0},
      {"Rerror filling 65535 bytes",
       [] {
         StyxMessage m = typed(Rerror);
         // The 9 bytes are the header and the text's 2-byte length, leaving 65526 for the text.
         m.ename = longText(65535 - 9).c_str();
         return m;
       },
       65535},
      {"Rerror one byte past 65535",
       [] {
         StyxMessage m = typed(Rerror);
         m.ename = longText(65536 - 9).c_str();
         return m;
       },
       0},
      {"text longer than 65535",
       [] {
         StyxMessage m = typed(Rerror);
         // 65536 does not fit a 2-byte length: its low 16 bits are 0, which would pass for an
         // empty text.
         m.ename = longText(65536).c_str();
         return m;
       },
       0},
      {"Rread with the largest count",
       [] {
         StyxMessage m = typed(Rread);
         // The result is 11, header and count, because the data is not packed. The limit still
         // includes it: 11 + 65524 = 65535.
         m.count = 65524;
         return m;
       },
       11},
      {"Rread whose whole message passes 65535",
       [] {
         StyxMessage m = typed(Rread);
         m.count = 65525;
         return m;
       },
       0},
      {"Rread with count 0xFFFFFFFF",
       [] {
         StyxMessage m = typed(Rread);
         // In 32 bits 11 + 0xFFFFFFFF wraps to 10, so the count has to be checked before it is
         // added.
         m.count = 0xFFFFFFFF;
         return m;
       },
       0},
      {"Twrite with the largest count",
       [] {
         StyxMessage m = typed(Twrite);
         // The 23 bytes are header 7, fid 4, offset 8 and count 4. Unlike Rread, the data is
         // packed and counts in the result.
         m.count = 65535 - 23;
         m.data = dataOf(m.count).data();
         return m;
       },
       65535},
      {"Twrite one byte past 65535",
       [] {
         StyxMessage m = typed(Twrite);
         m.count = 65536 - 23;
         m.data = dataOf(m.count).data();
         return m;
       },
       0},
      {"Twrite with count 0xFFFFFFFF",
       [] {
         StyxMessage m = typed(Twrite);
         m.count = 0xFFFFFFFF;
         // Only 16 bytes stand behind the huge count, so the refusal must come before any data is
         // copied.
         m.data = dataOf(16).data();
         return m;
       },
       0},
      {"Twrite with count but no data",
       [] {
         StyxMessage m = typed(Twrite);
         m.count = 1;
         return m;
       },
       0},
      {"Twrite of nothing without data",
       [] { return typed(Twrite); },
       23},
      {"Rstat past 65535",
       [] {
         StyxMessage m = typed(Rstat);
         // Header and nstat take 9 bytes, so this nstat gives 65536, one too many.
         m.nstat = 65535 - 8;
         m.stat = dataOf(m.nstat).data();
         return m;
       },
       0},
      {"Twstat filling 65535",
       [] {
         StyxMessage m = typed(Twstat);
         // Here a fid comes before nstat, so the fixed part is 13.
         m.nstat = 65535 - 13;
         m.stat = dataOf(m.nstat).data();
         return m;
       },
       65535},
      {"Twstat past 65535",
       [] {
         StyxMessage m = typed(Twstat);
         m.nstat = 65536 - 13;
         m.stat = dataOf(m.nstat).data();
         return m;
       },
       0},
      {"Rstat with nstat but no stat",
       [] {
         StyxMessage m = typed(Rstat);
         m.nstat = 3;
         return m;
       },
       0},
  };
}

TEST(MessageLimits, SizeAndPackAgree) {
  for (const SizeCase& c : sizeCases()) {
    SCOPED_TRACE(c.label);
    StyxMessage m = c.make();
    EXPECT_EQ(messageSize(m), c.size);

    // One byte more than the largest message, so a result of 0 is never due to a short buffer.
    Bytes buf(65536, 0xEE);
    EXPECT_EQ(packMessage(m, buf.data(), buf.size()), c.size);
    if (c.size == 0) {
      // Nothing is written when the record cannot be packed.
      EXPECT_EQ(buf, Bytes(65536, 0xEE));
    } else {
      EXPECT_EQ(buf[4], m.type);
    }
  }
}

TEST(MessageLimits, RreadSizeFieldCountsTheDataItDoesNotWrite) {
  StyxMessage m = typed(Rread);
  m.count = 65524;
  // Sixteen bytes are enough although the message counts 65535, since only the first 11 are
  // written.
  Bytes buf(16, 0xEE);
  ASSERT_EQ(packMessage(m, buf.data(), buf.size()), 11);
  EXPECT_EQ(hex(Bytes(buf.begin(), buf.begin() + 4)), "FF FF 00 00");
  EXPECT_EQ(hex(Bytes(buf.begin() + 7, buf.begin() + 11)), "F4 FF 00 00");
  EXPECT_EQ(buf[11], 0xEE);
}

// The stated capacity of 64 would hold a Tclunk, which leaves the null pointer as the reason to
// refuse.
TEST(MessageLimits, PackWithoutBufferFails) {
  StyxMessage m = typed(Tclunk);
  EXPECT_EQ(packMessage(m, nullptr, 64), 0);
}

TEST(RequestTypes, AreTheThirteenEvenNumbersButTerror) {
  const uint8_t requests[] = {Tversion, Tauth,  Tattach, Tflush, Twalk,  Topen, Tcreate,
                              Tread,    Twrite, Tclunk,  Tremove, Tstat, Twstat};
  bool expected[256] = {};
  for (uint8_t t : requests) expected[t] = true;
  // An int counter, because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int t = 0; t < 256; ++t) {
    EXPECT_EQ(isRequestType(static_cast<uint8_t>(t)), expected[t]) << "type " << t;
  }
}

}  // namespace

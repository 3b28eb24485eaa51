// formatMessage: one line per message in the 9P tools' notation, and a
// plain "malformed" for whatever unpackMessage would refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/styx.h"
#include "wire/tests/golden_messages.h"
#include "wire/tests/wire_test_util.h"

namespace {

using namespace styx;

// Returns the formatted line and checks on every call that the input is unchanged, that nothing
// lands past capacity and that a zero byte stands at the returned length.
std::string format(const Bytes& bytes, size_t capacity = 512) {
  // Exactly the bytes given, so that a read past them is caught.
  std::vector<uint8_t> exact(bytes);
  // The extra last byte is a guard that formatMessage is not told about.
  std::vector<char> out(capacity + 1, '#');
  const size_t n = formatMessage(exact.empty() ? nullptr : exact.data(), exact.size(), out.data(), capacity);
  EXPECT_EQ(exact, bytes) << "the bytes were changed";
  EXPECT_EQ(out[capacity], '#') << "wrote past capacity";
  // With no capacity there is no room even for the ending zero, so out[n] would be the guard. The
  // result here is the empty text before it.
  if (capacity == 0) return std::string(out.begin(), out.end() - 1);
  EXPECT_EQ(out[n], '\0');
  return std::string(out.data(), n);
}

// The whole message as a receiver sees it: packed, with Rread's data after.
Bytes wire(const StyxMessage& m) {
  Bytes b(messageSize(m));
  EXPECT_EQ(packMessage(m, b.data(), b.size()), b.size());
  // Without the data the frame would be shorter than its size field says: a count of 2 packs 11
  // bytes under a size of 13.
  if (m.type == Rread && m.data != nullptr) b.insert(b.end(), m.data, m.data + m.count);
  return b;
}

StyxMessage record(uint8_t type, uint16_t tag) {
  StyxMessage m;
  m.type = type;
  m.tag = tag;
  return m;
}

// Builds a frame by hand, so that it can hold types and bodies packMessage would refuse. The size
// counts the 7 header bytes too: a 4-byte body gives 11.
Bytes framed(uint8_t type, uint16_t tag, const Bytes& body) {
  return concat({le32(static_cast<uint32_t>(7 + body.size())), {type}, le16(tag), body});
}

// A 70-byte directory entry for "msg" (path 3, length 10), as orlop packs it.
Bytes msgEntry() {
  DirEntry e;
  e.type = 0x58;
  e.dev = 0x78;
  e.qid.path = 3;
  e.mode = 0444;
  e.name = "msg";
  Bytes b(dirEntrySize(e));
  EXPECT_EQ(packDirEntry(e, b.data(), static_cast<uint16_t>(b.size()), 10), b.size());
  return b;
}

struct Row {
  const char* label;
  Bytes bytes;
  std::string line;
};

// The walk must stay the first row, because the test of cut lines takes rows()[0].
std::vector<Row> rows() {
  static const uint8_t FORTY[40] = {0, 1, 2, 'a', '"', '\\', '\n', '\t', 0x7f, 0xff};
  static const uint8_t FORTY_TWO[] = {'4', '2'};
  static const Bytes ENTRY = msgEntry();
  std::vector<Row> out;
  // Packs the message at once into bytes the row owns, so m and what it points to may change after
  // each call.
  auto add = [&](const char* label, const StyxMessage& m, const char* line) {
    out.push_back({label, wire(m), line});
  };

  StyxMessage m = record(Twalk, 1);
  m.fid = 2;
  m.newfid = 10;
  m.nwname = 2;
  m.wname[0] = "util";
  m.wname[1] = "u32";
  add("a walk", m, "Twalk tag 1 fid 2 newfid 10 wname \"util\" \"u32\"");
  // The two names are still set in wname; the line must go by nwname and leave them out.
  m.nwname = 0;
  add("a walk of no names", m, "Twalk tag 1 fid 2 newfid 10");

  m = record(Rread, 3);
  m.count = 2;
  m.data = FORTY_TWO;
  add("a short read", m, "Rread tag 3 count 2 \"42\"");
  // The line shows 32 of the 40 bytes, the ten listed in FORTY and 22 of the zeros after them,
  // then dots outside the quotes.
  m.count = sizeof FORTY;
  m.data = FORTY;
  add("a read longer than the prefix, every kind of byte", m,
      "Rread tag 3 count 40 \"\\x00\\x01\\x02a\\\"\\\\\\n\\t\\x7f\\xff"
      "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
      "\\x00\\x00\\x00\\x00\\x00\\x00\"...");
  m.count = 0;
  m.data = nullptr;
  add("the end of a file", m, "Rread tag 3 count 0 \"\"");

  m = record(Rerror, 5);
  m.ename = "file not found";
  add("an error", m, "Rerror tag 5 ename \"file not found\"");

  m = record(Tversion, NOTAG);
  m.msize = 8192;
  m.version = "9P2000";
  add("a version", m, "Tversion tag 65535 msize 8192 version \"9P2000\"");

  m = record(Tattach, 1);
  m.fid = 1;
  // NOFID is shown as -1, not as a large unsigned number. The aname is left unset and still prints
  // as an empty text.
  m.afid = NOFID;
  m.uname = "nobody";
  add("an attach without auth", m, "Tattach tag 1 fid 1 afid -1 uname \"nobody\" aname \"\"");

  m = record(Rwalk, 1);
  m.nwqid = 2;
  m.wqid[0].path = 0x1f;
  m.wqid[0].type = QTDIR;
  m.wqid[1].path = 7;
  m.wqid[1].version = 2;
  m.wqid[1].type = 0x44;  // append, temporary
  add("qids", m, "Rwalk tag 1 wqid (000000000000001f 0 d) (0000000000000007 2 at)");

  m = record(Tcreate, 2);
  m.fid = 4;
  m.name = "new";
  // The permission prints in octal with the directory bit included: 0x80000000 is octal
  // 20000000000, and 0755 fills the low digits.
  m.perm = DMDIR | 0755;
  m.mode = ORDWR;
  add("a create", m, "Tcreate tag 2 fid 4 name \"new\" perm 020000000755 mode 2");

  m = record(Twrite, 6);
  m.fid = 10;
  // The offset is 2 to the power 32, which would print as 0 if its upper half were lost.
  m.offset = 0x100000000ull;
  m.count = 3;
  m.data = reinterpret_cast<const uint8_t*>("a\"b");
  add("a write past 4 GiB", m, "Twrite tag 6 fid 10 offset 4294967296 count 3 \"a\\\"b\"");

  m = record(Rstat, 7);
  m.nstat = static_cast<uint16_t>(ENTRY.size());
  m.stat = ENTRY.data();
  add("a stat", m, "Rstat tag 7 stat \"msg\" qid (0000000000000003 0) mode 0444 length 10");
  static const uint8_t JUNK[] = {1, 2, 3};
  // The message itself is well formed, so the line does not say "malformed"; only the stat part is
  // replaced by a note.
  m.nstat = 3;
  m.stat = JUNK;
  add("a stat that holds no entry", m, "Rstat tag 7 stat (3 bytes, not one entry)");

  add("no fields", record(Rclunk, 8), "Rclunk tag 8");

  // This walk takes 21 bytes: 17 fixed, 2 for the length and 2 for "lg". The row that drops its
  // last byte therefore reports 21 of 20.
  const Bytes walk = wire([] {
    StyxMessage w = record(Twalk, 1);
    w.nwname = 1;
    w.wname[0] = "lg";
    return w;
  }());
  out.push_back({"fewer bytes than a header", {5, 0, 0}, "malformed: 3 bytes, less than a header"});
  out.push_back({"no type of 9P2000", framed(99, 4, {}), "malformed: type 99 tag 4"});
  out.push_back({"Terror", framed(Terror, 4, {}), "malformed: type 106 tag 4"});
  // All 7 header bytes are present, so type and tag can be printed before the size of 5 is
  // rejected.
  out.push_back({"a size below the header", concat({le32(5), {Rclunk}, le16(1)}),
                 "Rclunk tag 1 malformed: size 5"});
  out.push_back({"cut short", Bytes(walk.begin(), walk.end() - 1),
                 "Twalk tag 1 malformed: size 21 of 20 bytes"});
  // The text claims 9 bytes and has 2, while the size field, 7 + 4 = 11, matches the frame.
  out.push_back({"a text running past the size", framed(Rerror, 1, concat({le16(9), {'a', 'b'}})),
                 "Rerror tag 1 malformed: size 11, bad fields"});
  out.push_back({"fields ending before the size", framed(Rclunk, 1, {0}),
                 "Rclunk tag 1 malformed: size 8, fields end at 7"});
  out.push_back({"a text holding a zero byte", framed(Rerror, 1, concat({le16(3), {'a', 0, 'b'}})),
                 "Rerror tag 1 malformed: size 12, bad fields"});
  // No names follow the count.
  out.push_back({"seventeen names", framed(Twalk, 1, concat({le32(1), le32(2), le16(17)})),
                 "Twalk tag 1 malformed: size 17, bad fields"});
  return out;
}

TEST(FormatMessage, Lines) {
  for (const Row& row : rows()) EXPECT_EQ(format(row.bytes), row.line) << row.label;
}

TEST(FormatMessage, ALineCutToItsBufferEndsInDots) {
  const Row walk = rows()[0];
  // Capacity includes the ending zero: 16 leaves 15 characters, 12 of the line and three dots.
  EXPECT_EQ(format(walk.bytes, 16), "Twalk tag 1 ...");
  EXPECT_EQ(format(walk.bytes, walk.line.size() + 1), walk.line);
  // One byte short of a full fit costs four characters of the line, since the dots need three
  // places and the zero one.
  EXPECT_EQ(format(walk.bytes, walk.line.size()), walk.line.substr(0, walk.line.size() - 4) + "...");
  // Two characters are too few for the dots, so the line is just cut.
  EXPECT_EQ(format(walk.bytes, 3), "Tw");
  EXPECT_EQ(format(walk.bytes, 1), "");
  EXPECT_EQ(format(walk.bytes, 0), "") << "nothing written";
}

// Every golden message, cut at every length and with its size field off by
// one: "malformed" exactly where unpackMessage refuses the bytes.
TEST(FormatMessage, SaysMalformedExactlyWhereUnpackingFails) {
  int frames = 0;
  for (const GoldenMessage& g : goldenMessages()) {
    std::vector<Bytes> variants = {g.wire};
    for (size_t k = 0; k < g.wire.size(); ++k) {
      variants.emplace_back(g.wire.begin(), g.wire.begin() + k);
      if (k >= 7) {
        Bytes agreeing(g.wire.begin(), g.wire.begin() + k);
        // Only the low size byte is rewritten, so size and length agree as long as k is below 256.
        agreeing[0] = static_cast<uint8_t>(k);
        variants.push_back(agreeing);
      }
    }
    Bytes longer = g.wire;
    longer.push_back(0);
    longer[0] = static_cast<uint8_t>(longer.size());
    variants.push_back(longer);
    for (const Bytes& bytes : variants) {
      // Unpacking moves texts inside its buffer, so it works on a copy and format still gets the
      // original bytes.
      Bytes scratch = bytes;
      StyxMessage m;
      const bool unpacks =
          !scratch.empty() && unpackMessage(scratch.data(), static_cast<uint16_t>(scratch.size()), m) != 0;
      const std::string line = format(bytes);
      // Checks both directions: a line without "malformed" for a refused frame fails, and so does
      // the reverse.
      EXPECT_EQ(line.find("malformed") == std::string::npos, unpacks) << g.name << ": " << line;
      if (unpacks) {
        // Rows are named by their type, some with more words after it.
        const std::string type = line.substr(0, line.find(' '));
        EXPECT_EQ(g.name.compare(0, type.size(), type), 0) << line;
      }
      ++frames;
    }
  }
  // Keeps the test from passing with few or no frames tried.
  EXPECT_GT(frames, 500);
}

}  // namespace

// Directory reads, Tstat and Twstat.
#include <string>
#include <vector>

#include "server/tests/harness.h"

namespace orlop_test {
namespace {

// An unpacked entry that owns its name, so it stays usable after the buffers it was unpacked from
// are gone.
struct Entry {
  std::string name;
  uint32_t mode;
  uint64_t length, path;
  uint16_t type, dev;
};

// Splits directory data into entries; fails the test on a partial entry.
std::vector<Entry> entries(const std::string& data) {
  std::vector<Entry> out;
  size_t at = 0;
  while (at < data.size()) {
    styx::DirEntry e;
    char area[512];
    const auto* p = reinterpret_cast<const uint8_t*>(data.data()) + at;
    const uint16_t used =
        styx::unpackDirEntry(p, static_cast<uint16_t>(data.size() - at), e, area, sizeof area);
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. The
    // break is needed as well: with used at 0 the position would not move and the loop would not
    // end.
    EXPECT_NE(used, 0) << "no whole entry at " << at;
    if (used == 0) break;
    // The size field leaves out its own two bytes: an entry that takes 68 bytes in all starts with
    // 66.
    EXPECT_EQ(p[0] | (p[1] << 8), used - 2);
    out.push_back({e.name, e.mode, e.length, e.qid.path, e.type, e.dev});
    at += used;
  }
  return out;
}

// Derives the length from the qid path, so that files differ in length and a test can tell whether
// the callback was given the right node.
uint32_t lengthOf(orlop::StyxNode* node) { return static_cast<uint32_t>(node->entry.qid.path * 100); }
int readNothing(orlop::StyxFid* fid, uint16_t, uint32_t) { return orlop::replyRead(fid, 0, nullptr); }
// Counts calls of the truncate handler, and the next variable sets what it returns. Both are
// globals shared by the tests of this process, so WstatTest resets them in SetUp.
int truncations = 0;
int truncateResult = 0;
int countTruncate(orlop::StyxNode*) {
  ++truncations;
  return truncateResult;
}
int writeAll(orlop::StyxFid*, uint16_t*, const uint8_t*, uint32_t) { return 0; }

// Without a write handler these files are read-only and show mode 0444. The second set adds
// writing and truncation.
const orlop::NodeHandlers sized = {readNothing, nullptr, nullptr, nullptr, lengthOf, nullptr};
const orlop::NodeHandlers emptiable = {readNothing, writeAll, nullptr, nullptr, lengthOf,
                                       countTruncate};

// A directory of 20 files whose names grow from 1 to 20 characters.
class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list = orlop::createDirectory(&h.server(), nullptr, "list");
    ASSERT_NE(list, nullptr);
    // All names are in place before the first c_str() is handed out below, because a later
    // push_back could move the strings and leave earlier pointers dangling.
    for (int i = 0; i < 20; ++i) {
      names.push_back(std::string(size_t(i + 1), char('a' + i)));
    }
    for (const std::string& n : names) {
      ASSERT_TRUE(orlop::createNode(&h.server(), list, false, n.c_str(), &sized, nullptr));
    }
    h.openPath(2, {"list"}, styx::OREAD);
  }

  Harness h;
  orlop::StyxNode* list = nullptr;
  std::vector<std::string> names;  // outlive the nodes
};

// An entry here takes 67 bytes plus its name, so the sizes run from 87 for the newest down to 68.
// The first six add up to 507 and a seventh of 81 would pass 512. The reads therefore return 507,
// 471, 504 and 68 bytes, 1550 in all.
TEST_F(DirectoryTest, ReadsWholeEntriesNewestFirstInPiecesOfAtMost512) {
  std::vector<Entry> all;
  uint32_t offset = 0;
  int reads = 0;
  for (;;) {
    // Asks for more than 512 on purpose, so that the limit comes from the server and not from the
    // count.
    const Reply* r = h.read(2, offset, 600);
    ASSERT_TRUE(isType(r, styx::Rread));
    if (r->m.count == 0) break;
    ++reads;
    EXPECT_LE(r->m.count, 512u);
    const std::vector<Entry> piece = entries(r->data());
    all.insert(all.end(), piece.begin(), piece.end());
    offset += r->m.count;
  }
  EXPECT_GT(reads, 2);
  ASSERT_EQ(all.size(), names.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const Entry& e = all[i];
    // The newest child comes first, so entry 0 is names[19] and entry 19 is names[0].
    EXPECT_EQ(e.name, names[names.size() - 1 - i]);
    EXPECT_EQ(e.mode, 0444u);
    EXPECT_EQ(e.length, e.path * 100);
    EXPECT_EQ(e.type, 0x58);
    EXPECT_EQ(e.dev, 0x78);
  }
  EXPECT_EQ(h.read(2, offset + 1000, 600)->m.count, 0u) << "past the end stays at the end";
}

TEST_F(DirectoryTest, OffsetZeroStartsOverAndEachFidHasItsOwnCursor) {
  const std::string first = h.read(2, 0, 512)->data();
  const std::string second = h.read(2, uint32_t(first.size()), 512)->data();
  EXPECT_NE(first, second);
  EXPECT_EQ(h.read(2, 0, 512)->data(), first);
  // A second fid reads the same directory between two reads of fid 2. If they shared a cursor, the
  // last read below would not return the second piece again.
  h.openPath(3, {"list"}, styx::OREAD);
  EXPECT_EQ(h.read(3, 0, 512)->data(), first);
  EXPECT_EQ(h.read(2, uint32_t(first.size()), 512)->data(), second);
}

TEST_F(DirectoryTest, CountBelowTheFirstEntryGivesNothing) {
  // The newest name has 20 characters, which makes its entry 87 bytes. A count of 86 gives an
  // empty reply and not a cut entry, while 87 gives exactly that one.
  const size_t newest = 67 + names.back().size();
  EXPECT_EQ(h.read(2, 0, uint32_t(newest - 1))->m.count, 0u);
  const Reply* r = h.read(2, 0, uint32_t(newest));
  ASSERT_EQ(r->m.count, newest);
  EXPECT_EQ(entries(r->data()).front().name, names.back());
}

TEST_F(DirectoryTest, EmptyDirectoryReadsEmpty) {
  ASSERT_TRUE(orlop::createDirectory(&h.server(), nullptr, "empty"));
  h.openPath(3, {"empty"}, styx::OREAD);
  EXPECT_EQ(h.read(3, 0, 512)->m.count, 0u);
}

// An entry that cannot fit one directory read would end every listing
// there, hiding the older children behind it, and its Rstat could pass the
// message size; such names are refused. Shown at the smallest msize.
TEST(DirectoryNames, EveryNodeMadeCanBeListedAndStatted) {
  Harness h;
  ASSERT_TRUE(isType(h.version(orlop::MIN_MSIZE, "9P2000"), styx::Rversion));
  orlop::StyxNode* dir = orlop::createDirectory(&h.server(), nullptr, "d");
  ASSERT_NE(dir, nullptr);
  ASSERT_TRUE(orlop::createNode(&h.server(), dir, false, "older", &sized, nullptr));
  const std::string longest(orlop::MAX_NAME_LENGTH, 'l');
  const std::string tooLong(orlop::MAX_NAME_LENGTH + 1, 't');
  // One character over the limit is refused for files and directories alike.
  EXPECT_EQ(orlop::createNode(&h.server(), dir, false, tooLong.c_str(), &sized, nullptr), nullptr);
  EXPECT_EQ(orlop::createDirectory(&h.server(), dir, tooLong.c_str()), nullptr);
  // Made last, so it is listed first. If it did not fit a read, the count would be 0, the loop
  // below would stop at once and the older file would be missing from the list.
  ASSERT_NE(orlop::createNode(&h.server(), dir, false, longest.c_str(), &sized, nullptr), nullptr);
  h.openPath(2, {"d"}, styx::OREAD);
  std::vector<std::string> listed;
  for (uint32_t offset = 0;;) {
    const Reply* r = h.read(2, offset, 512);
    ASSERT_TRUE(isType(r, styx::Rread));
    if (r->m.count == 0) break;
    for (const Entry& e : entries(r->data())) listed.push_back(e.name);
    offset += r->m.count;
  }
  EXPECT_EQ(listed, (std::vector<std::string>{longest, "older"}));
  ASSERT_TRUE(isType(h.walk(1, 3, {"d", longest.c_str()}), styx::Rwalk));
  const Reply* r = h.stat(3);
  ASSERT_TRUE(isType(r, styx::Rstat));
  EXPECT_LE(r->bytes.size(), orlop::MIN_MSIZE);
}

TEST(Stat, DescribesTheNode) {
  Harness h;
  const std::string longName(orlop::MAX_NAME_LENGTH, 'n');
  orlop::StyxNode* dir = orlop::createDirectory(&h.server(), nullptr, "d");
  ASSERT_NE(dir, nullptr);
  ASSERT_TRUE(orlop::createNode(&h.server(), dir, false, longName.c_str(), &sized, nullptr));
  ASSERT_TRUE(orlop::createNode(&h.server(), dir, false, "bare", nullptr, nullptr));
  ASSERT_TRUE(isType(h.attach(1), styx::Rattach));
  // Qid paths follow the order of creation, with the root at 0. The long-named file is therefore
  // 2, and lengthOf makes its length 200. The node without handlers has neither permissions nor a
  // length.
  const struct {
    std::vector<const char*> path;
    std::string name;
    uint32_t mode, length, qidPath;
  } cases[] = {
      {{}, "/", styx::DMDIR | 0555, 0, 0},
      {{"d"}, "d", styx::DMDIR | 0555, 0, 1},
      {{"d", longName.c_str()}, longName, 0444, 200, 2},
      {{"d", "bare"}, "bare", 0, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 10));
    // Builds the walk by hand because the number of names varies. With no names at all it makes
    // fid 5 another fid for the root.
    StyxMessage w;
    w.type = styx::Twalk;
    w.fid = 1;
    w.newfid = 5;
    for (const char* n : c.path) w.wname[w.nwname++] = n;
    ASSERT_TRUE(isType(h.send(w), styx::Rwalk));
    const Reply* r = h.stat(5);
    // Frees fid 5 for the next case. The stat reply is read after this, so the test relies on the
    // harness still holding it.
    ASSERT_TRUE(isType(h.clunk(5), styx::Rclunk));
    ASSERT_TRUE(isType(r, styx::Rstat));
    const std::string bytes(reinterpret_cast<const char*>(r->m.stat), r->m.nstat);
    const std::vector<Entry> e = entries(bytes);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].name, c.name);
    EXPECT_EQ(e[0].mode, c.mode);
    EXPECT_EQ(e[0].length, c.length);
    EXPECT_EQ(e[0].path, c.qidPath);
  }
}

// Sets up three targets for Twstat: fid 2 is a file with a truncate handler, fid 3 a file without
// one and fid 4 a directory.
class WstatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    truncations = 0;
    truncateResult = 0;
    file = orlop::createNode(&h.server(), nullptr, false, "file", &emptiable, nullptr);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(orlop::createNode(&h.server(), nullptr, false, "plain", &sized, nullptr));
    ASSERT_TRUE(orlop::createDirectory(&h.server(), nullptr, "dir"));
    ASSERT_TRUE(isType(h.attach(1), styx::Rattach));
    ASSERT_TRUE(isType(h.walk(1, 2, {"file"}), styx::Rwalk));
    ASSERT_TRUE(isType(h.walk(1, 3, {"plain"}), styx::Rwalk));
    ASSERT_TRUE(isType(h.walk(1, 4, {"dir"}), styx::Rwalk));
  }
  Harness h;
  orlop::StyxNode* file = nullptr;
};

// Replaces one byte of a packed entry. The entry is taken by value and returned, so calls can be
// nested to change several fields. Offsets follow the 9P stat layout: type at 2, dev at 4, qid at
// 8, mode at 21, atime at 25, mtime at 29, length at 33 and the name's length at 41.
std::vector<uint8_t> withByte(size_t at, uint8_t value, std::vector<uint8_t> e = untouchedEntry()) {
  e[at] = value;
  return e;
}
std::vector<uint8_t> emptied() {
  std::vector<uint8_t> e = untouchedEntry();
  // Zeroes all eight bytes of the length, since any byte left at its untouched value would make it
  // a different, huge length.
  for (size_t i = 33; i < 41; ++i) e[i] = 0;
  return e;
}
std::vector<uint8_t> named(const std::string& name) {
  std::vector<uint8_t> e = untouchedEntry();
  // The name's length goes in at 41 and its text at 43, after which the size is set again. For
  // "other" the entry grows from 49 to 54 bytes and the size becomes 52. Just the low bytes are
  // written, so this suits short names.
  e[41] = uint8_t(name.size());
  e.insert(e.begin() + 43, name.begin(), name.end());
  e[0] = uint8_t(e.size() - 2);
  return e;
}

TEST_F(WstatTest, OnlyUntouchedEntriesAndEmptyingAreAccepted) {
  const char* const denied = orlop::ERR_PERMISSION;
  std::vector<uint8_t> shortEntry = untouchedEntry();
  shortEntry.pop_back();
  // Corrects the size field here and for the trailing byte below, so that each entry agrees with
  // its own size and is refused for its contents.
  shortEntry[0] = uint8_t(shortEntry.size() - 2);
  std::vector<uint8_t> trailing = untouchedEntry();
  trailing.push_back(0);
  trailing[0] = uint8_t(trailing.size() - 2);
  // A refused entry must change nothing, so cases that combine emptying with a forbidden change
  // expect no truncation. The upper length byte case asks for 1 << 32, whose low 32 bits are zero,
  // and would be taken for emptying if just those were looked at. Changed times are accepted.
  const struct {
    const char* what;
    uint32_t fid;
    std::vector<uint8_t> entry;
    const char* error;  // null: Rwstat
    int truncations;
  } cases[] = {
      {"untouched file", 2, untouchedEntry(), nullptr, 0},
      {"untouched dir", 4, untouchedEntry(), nullptr, 0},
      {"emptied file", 2, emptied(), nullptr, 1},
      {"emptied file without truncate", 3, emptied(), nullptr, 0},
      {"emptied dir", 4, emptied(), denied, 0},
      {"length 5", 2, withByte(33, 5), denied, 0},
      {"upper length byte set", 2, withByte(37, 1, emptied()), denied, 0},
      {"type", 2, withByte(2, 0), denied, 0},
      {"dev", 2, withByte(7, 0), denied, 0},
      {"qid type", 2, withByte(8, 0), denied, 0},
      {"qid version", 2, withByte(12, 0), denied, 0},
      {"qid path", 2, withByte(20, 0), denied, 0},
      {"mode", 2, withByte(24, 0x7F), denied, 0},
      {"atime", 2, withByte(25, 0), nullptr, 0},
      {"mtime", 2, withByte(32, 0), nullptr, 0},
      {"times of a directory", 4, withByte(32, 0, withByte(25, 0)), nullptr, 0},
      {"emptied file with times", 2, withByte(32, 0x60, withByte(25, 0x60, emptied())), nullptr, 1},
      {"times and mode", 2, withByte(24, 0, withByte(25, 0)), denied, 0},
      {"length and mode", 2, withByte(21, 0, emptied()), denied, 0},
      {"name", 2, named("other"), denied, 0},
      {"size field", 2, withByte(0, 40), denied, 0},
      {"uid text past the end", 2, withByte(43, 5), denied, 0},
      {"too short", 2, shortEntry, denied, 0},
      {"trailing byte", 2, trailing, denied, 0},
      {"nothing", 2, {}, denied, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each case, so the count below belongs to this request alone.
    truncations = 0;
    const Reply* r = h.wstat(c.fid, c.entry);
    EXPECT_TRUE(c.error ? isError(r, c.error) : isType(r, styx::Rwstat));
    EXPECT_EQ(truncations, c.truncations);
  }
}

TEST_F(WstatTest, EmptyingNeedsWritePermissionAndReportsTruncateFailure) {
  // Switches writing off and leaves reading as it was. The refusal has to come before the truncate
  // handler is called, which the count of 0 shows.
  orlop::setNodeAccess(file, -1, 0);
  EXPECT_TRUE(isError(h.wstat(2, emptied()), orlop::ERR_PERMISSION));
  EXPECT_EQ(truncations, 0);
  orlop::setNodeAccess(file, -1, 1);
  // With permission back, the handler runs once and its failure reaches the client as an I/O
  // error.
  truncateResult = -1;
  EXPECT_TRUE(isError(h.wstat(2, emptied()), orlop::ERR_IO));
  EXPECT_EQ(truncations, 1);
}

}  // namespace
}  // namespace orlop_test

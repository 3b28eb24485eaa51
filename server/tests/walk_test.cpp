// Twalk over a small tree: which walks succeed, how far a walk that stops
// early gets, and that a walk changes the fid table only when every name
// was walked.
#include <string>
#include <vector>

#include "server/tests/harness.h"

namespace orlop_test {
namespace {

// SetUp sets this back to 0, because a global would otherwise carry the count from one test into
// the next.
int clunks = 0;
int countClunk(orlop::StyxFid*) { return ++clunks; }
int readNothing(orlop::StyxFid* fid, uint16_t, uint32_t) { return orlop::replyRead(fid, 0, nullptr); }
const orlop::NodeHandlers plainFile = {readNothing, nullptr, nullptr, countClunk, nullptr, nullptr};

// /            path 0
//   a/         1
//     b/       2
//       deep   3
//     f        4
//   top        5
class WalkTest : public ::testing::Test {
 protected:
  // The order of creation fixes the paths that the tests compare: the root already has 0, then a
  // gets 1, b 2, deep 3, f 4 and top 5.
  void SetUp() override {
    clunks = 0;
    a = orlop::createDirectory(&h.server(), nullptr, "a");
    b = orlop::createDirectory(&h.server(), a, "b");
    deep = orlop::createNode(&h.server(), b, false, "deep", &plainFile, nullptr);
    f = orlop::createNode(&h.server(), a, false, "f", &plainFile, nullptr);
    top = orlop::createNode(&h.server(), nullptr, false, "top", &plainFile, nullptr);
    // A fatal failure in SetUp keeps the test body from running, so no test meets a null node or
    // starts without fid 1 at the root.
    ASSERT_TRUE(a && b && deep && f && top);
    ASSERT_TRUE(isType(h.attach(1), styx::Rattach));
  }

  // The fid's place, or -1 when there is no such fid.
  int64_t pathOf(uint32_t fid) {
    const orlop::StyxFid* r = orlop::fidFind(&h.server(), fid);
    return r == nullptr ? -1 : int64_t(r->qid.path);
  }

  Harness h;
  orlop::StyxNode *a = nullptr, *b = nullptr, *deep = nullptr, *f = nullptr, *top = nullptr;
};

// A row with fewer qids than names stands for a walk that stops early; the test compares the two
// sizes to decide whether newfid must exist.
struct WalkCase {
  std::vector<const char*> names;
  const char* error;             // null: Rwalk
  std::vector<uint32_t> qids;    // paths of the qids of the Rwalk
};

TEST_F(WalkTest, ResolvesNamesAndCreatesTheFidOnlyForACompleteWalk) {
  // A name that fails after the first gives a short Rwalk, not an error. {"top", "."} yields one
  // qid because step demands a directory before it even looks at ".", and ".." at the root stays
  // at path 0.
  const WalkCase cases[] = {
      {{}, nullptr, {}},
      {{"a"}, nullptr, {1}},
      {{"a", "b", "deep"}, nullptr, {1, 2, 3}},
      {{".", "a", "."}, nullptr, {0, 1, 1}},
      {{"a", ".."}, nullptr, {1, 0}},
      {{"a", "b", "..", "..", "top"}, nullptr, {1, 2, 1, 0, 5}},
      {{"a", "missing"}, nullptr, {1}},
      {{"a", "b", "missing", "deep"}, nullptr, {1, 2}},
      {{".."}, nullptr, {0}},
      {{"..", "..", "a"}, nullptr, {0, 0, 1}},
      {{"top", "x"}, nullptr, {5}},
      {{"a", "f", "x", "y"}, nullptr, {1, 4}},
      {{"top", "."}, nullptr, {5}},
      {{"A"}, orlop::ERR_NOT_FOUND, {}},
      {{"missing"}, orlop::ERR_NOT_FOUND, {}},
  };
  for (const WalkCase& c : cases) {
    std::string trace;
    for (const char* n : c.names) trace += std::string("/") + n;
    SCOPED_TRACE(trace);
    StyxMessage m;
    m.type = styx::Twalk;
    m.tag = 3;
    m.fid = 1;
    m.newfid = 7;
    // Relies on a fresh message having nwname 0; the count doubles as the index of the next free
    // slot.
    for (const char* n : c.names) m.wname[m.nwname++] = n;
    const Reply* r = h.send(m);
    if (c.error != nullptr) {
      EXPECT_TRUE(isError(r, c.error));
      // A failure at the first name returns before fidCreate is reached, so fid 7 must not exist.
      EXPECT_EQ(pathOf(7), -1);
      continue;
    }
    ASSERT_TRUE(isType(r, styx::Rwalk));
    // Fatal on purpose, since the loop below takes its bound from the expected qids and not from
    // the reply.
    ASSERT_EQ(r->m.nwqid, c.qids.size());
    for (size_t i = 0; i < c.qids.size(); ++i) {
      EXPECT_EQ(r->m.wqid[i].path, c.qids[i]) << "qid " << i;
      EXPECT_EQ(r->m.wqid[i].version, 0u);
    }
    // {"a", "b", "missing", "deep"} gives 2 qids for 4 names, so fid 7 must be absent. The empty
    // walk gives 0 for 0, which is complete and leaves fid 7 at the root.
    const bool complete = c.qids.size() == c.names.size();
    EXPECT_EQ(pathOf(7), complete ? int64_t(c.qids.empty() ? 0 : c.qids.back()) : -1);
    if (complete) {
      // Frees fid 7 for the next row, whose walk would otherwise be refused as in use.
      EXPECT_TRUE(isType(h.clunk(7), styx::Rclunk));
    }
    EXPECT_EQ(pathOf(1), 0);
    EXPECT_EQ(h.server().fidCount, 1u);
  }
}

TEST_F(WalkTest, SixteenNamesAreWalked) {
  StyxMessage m;
  m.type = styx::Twalk;
  m.fid = 1;
  m.newfid = 2;
  m.wname[0] = "a";
  // The loop counts in nwname itself, which therefore ends at MAXWELEM. Each "." takes a slot and
  // yields a qid without moving, so the new fid stands at a, path 1.
  for (m.nwname = 1; m.nwname < styx::MAXWELEM; ++m.nwname) m.wname[m.nwname] = ".";
  const Reply* r = h.send(m);
  ASSERT_TRUE(isType(r, styx::Rwalk));
  EXPECT_EQ(r->m.nwqid, styx::MAXWELEM);
  EXPECT_EQ(pathOf(2), 1);
}

TEST_F(WalkTest, WalkFromAFileFailsAtItsFirstName) {
  ASSERT_TRUE(isType(h.walk(1, 5, {"top"}), styx::Rwalk));
  EXPECT_TRUE(isError(h.walk(5, 6, {"x"}), orlop::ERR_NOT_FOUND));
  // With the texts used until here, a walk from a file and a missing name read the same; the errno
  // texts tell NotDirectory from NotFound.
  h.server().errors = &orlop::ERRNO_ERROR_TEXTS;
  EXPECT_TRUE(isError(h.walk(5, 6, {"x"}), "Not a directory"));
  EXPECT_TRUE(isError(h.walk(1, 6, {"x"}), "No such file or directory"));
  // With no names step is never called, so its directory check does not apply and a file's fid can
  // be duplicated.
  EXPECT_TRUE(isType(h.walk(5, 6, {}), styx::Rwalk));
  EXPECT_EQ(pathOf(6), 5);
}

TEST_F(WalkTest, WalkOntoALiveNewfidIsRefusedAndChangesNothing) {
  ASSERT_TRUE(isType(h.walk(1, 5, {"top"}), styx::Rwalk));
  ASSERT_TRUE(isType(h.open(5, styx::OREAD), styx::Ropen));
  EXPECT_TRUE(isError(h.walk(1, 5, {}), orlop::ERR_FID_IN_USE));
  EXPECT_TRUE(isError(h.walk(1, 5, {"a"}), orlop::ERR_FID_IN_USE));
  // newfid is checked before a name is resolved, so even a missing name reports the fid in use and
  // not ERR_NOT_FOUND.
  EXPECT_TRUE(isError(h.walk(1, 5, {"missing"}), orlop::ERR_FID_IN_USE));
  EXPECT_TRUE(isError(h.walk(1, 5, {"a", "missing"}), orlop::ERR_FID_IN_USE));
  // The refused walks must not clunk the old fid 5 to make room for a new one.
  EXPECT_EQ(clunks, 0);
  EXPECT_EQ(pathOf(5), 5);
  EXPECT_EQ(orlop::fidFind(&h.server(), 5)->open, 1);
  EXPECT_EQ(top->openCount, 1);
  EXPECT_EQ(h.server().fidCount, 2u);
  EXPECT_TRUE(isType(h.read(5, 0, 10), styx::Rread)) << "the open fid still works";
}

TEST_F(WalkTest, WalkOfTheFidItselfMovesItOnlyWhenComplete) {
  ASSERT_TRUE(isType(h.walk(1, 6, {"a"}), styx::Rwalk));
  // b is reached and missing is not. The steps moved only handleWalk's cursor, so fid 6 stays at
  // a, path 1.
  const Reply* partial = h.walk(6, 6, {"b", "missing"});
  ASSERT_TRUE(isType(partial, styx::Rwalk));
  EXPECT_EQ(partial->m.nwqid, 1);
  EXPECT_EQ(pathOf(6), 1);
  // Stops for the other reason: f exists but is a file, so x cannot be looked up in it.
  partial = h.walk(6, 6, {"f", "x"});
  ASSERT_TRUE(isType(partial, styx::Rwalk));
  EXPECT_EQ(partial->m.nwqid, 1);
  EXPECT_EQ(pathOf(6), 1);
  ASSERT_TRUE(isType(h.walk(6, 6, {"b", "deep"}), styx::Rwalk));
  EXPECT_EQ(pathOf(6), 3);
  EXPECT_EQ(h.server().fidCount, 2u);
}

TEST_F(WalkTest, OpenFidCannotBeWalked) {
  ASSERT_TRUE(isType(h.walk(1, 5, {"a"}), styx::Rwalk));
  ASSERT_TRUE(isType(h.open(5, styx::OREAD), styx::Ropen));
  // The open check comes first in handleWalk, so both a plain duplicate and a move of the fid onto
  // itself are refused.
  EXPECT_TRUE(isError(h.walk(5, 6, {}), orlop::ERR_FID_IN_USE));
  EXPECT_TRUE(isError(h.walk(5, 5, {"f"}), orlop::ERR_FID_IN_USE));
  EXPECT_EQ(pathOf(6), -1);
}

TEST_F(WalkTest, FidLimitRefusesWalksThatAddARecord) {
  // Fids 1, 2 and 3 fill the table, so the walk to fid 4 is the first one over the limit.
  h.server().fidLimit = 3;
  ASSERT_TRUE(isType(h.walk(1, 2, {}), styx::Rwalk));
  ASSERT_TRUE(isType(h.walk(1, 3, {"a"}), styx::Rwalk));
  EXPECT_TRUE(isError(h.walk(1, 4, {}), orlop::ERR_TOO_MANY_FIDS));
  EXPECT_EQ(pathOf(4), -1);
  // The table is full here too, but a live newfid is tested before the limit and decides the
  // error.
  EXPECT_TRUE(isError(h.walk(1, 3, {"top"}), orlop::ERR_FID_IN_USE));
  EXPECT_TRUE(isType(h.walk(3, 3, {}), styx::Rwalk)) << "moving keeps the count";
  EXPECT_EQ(h.server().fidCount, 3u);
  ASSERT_TRUE(isType(h.clunk(2), styx::Rclunk));
  EXPECT_TRUE(isType(h.walk(1, 4, {}), styx::Rwalk));
  EXPECT_EQ(h.server().fidCount, 3u);
}

// Hooks: "alias" leads to "a"; "ghost" to a directory outside the tree,
// inside which only "spirit" (a file) exists.
constexpr uint32_t GHOST = 900, SPIRIT = 901;
// Returning 0 makes step take the rewritten qid, and 1 passes the name on to the tree. Path 1
// leads findByPath back to node a, while 900 and 901 match no node and leave the cursor's node
// null.
int walkHook(styx::Qid* qid, const char* name) {
  const std::string n = name;
  if (n == "alias" && qid->path == 0) {
    *qid = {1, 0, styx::QTDIR};
  } else if (n == "ghost" && qid->path == 0) {
    *qid = {GHOST, 0, styx::QTDIR};
  } else if (n == "spirit" && qid->path == GHOST) {
    *qid = {SPIRIT, 0, 0};
  } else {
    return 1;
  }
  return 0;
}
// A null result lets the open go on, and a text refuses it; path 4 is the file f.
const char* openHook(styx::Qid* qid, uint8_t) { return qid->path == 4 ? "locked" : nullptr; }
orlop::StyxHooks hooks = {walkHook, openHook};

TEST_F(WalkTest, HooksResolveNamesBeforeTheTree) {
  h.server().hooks = &hooks;
  // {"ghost", "a"} stops after one qid: the hook knows a nowhere, and without a node there are no
  // children to search. In the third row spirit has no directory bit, so x fails before the hook
  // is asked.
  const WalkCase cases[] = {
      {{"alias", "f"}, nullptr, {1, 4}},
      {{"ghost", "spirit"}, nullptr, {GHOST, SPIRIT}},
      {{"ghost", "a"}, nullptr, {GHOST}},
      {{"ghost", "spirit", "x"}, nullptr, {GHOST, SPIRIT}},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.names.front() + std::string("...") + std::to_string(c.names.size()));
    StyxMessage m;
    m.type = styx::Twalk;
    m.fid = 1;
    m.newfid = 8;
    for (const char* n : c.names) m.wname[m.nwname++] = n;
    const Reply* r = h.send(m);
    if (c.error != nullptr) {
      EXPECT_TRUE(isError(r, c.error));
      continue;
    }
    ASSERT_TRUE(isType(r, styx::Rwalk));
    ASSERT_EQ(r->m.nwqid, c.qids.size());
    for (size_t i = 0; i < c.qids.size(); ++i) EXPECT_EQ(r->m.wqid[i].path, c.qids[i]);
    if (c.qids.size() == c.names.size()) {
      EXPECT_TRUE(isType(h.clunk(8), styx::Rclunk));
    }
  }
  // A fid outside the tree has no node: nothing can be done with it but
  // walking by hook and clunking.
  ASSERT_TRUE(isType(h.walk(1, 9, {"ghost", "spirit"}), styx::Rwalk));
  EXPECT_TRUE(isError(h.open(9, styx::OREAD), orlop::ERR_BAD_FID));
  EXPECT_TRUE(isError(h.stat(9), orlop::ERR_BAD_FID));
  EXPECT_TRUE(isError(h.read(9, 0, 1), orlop::ERR_BAD_FID));
  EXPECT_TRUE(isType(h.clunk(9), styx::Rclunk));
  // The open hook speaks after the mode checks.
  ASSERT_TRUE(isType(h.walk(1, 10, {"a", "f"}), styx::Rwalk));
  EXPECT_TRUE(isError(h.open(10, styx::OWRITE), orlop::ERR_PERMISSION));
  EXPECT_TRUE(isError(h.open(10, styx::OREAD), "locked"));
  // Neither refused open may leave a count behind on the node.
  EXPECT_EQ(f->openCount, 0);
}

}  // namespace
}  // namespace orlop_test

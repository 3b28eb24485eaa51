// Topen's checks and their order, and what Tread and Twrite demand of the
// fid they come through.
#include <algorithm>
#include <string>
#include <vector>

#include "server/tests/harness.h"

namespace orlop_test {
namespace {

// What the handlers of the fixture saw.
struct Seen {
  // Only openHandler and clunkHandler raise these counts. refuseOpen does not touch them, so a
  // refusal by the "refuse" node leaves opens as it was.
  int opens = 0, clunks = 0;
  uint8_t openMode = 0;
  uint16_t readCount = 0;
  uint32_t readOffset = 0;
  std::string written;
  uint32_t writeOffset = 0;
  int readResult = 0;     // returned after answering
  bool answer = true;     // whether the read handler answers at all
  // The length readHandler offers to replyRead, which may be more than the reply can carry. At the
  // default of 0 a read is answered with an empty Rread.
  uint16_t answerLength = 0;
  int writeResult = 0;
  int takeExtra = 0;      // added to the count a write leaves
};
// Shared by the handlers and the tests: a test sets the answer, result and count fields before a
// request and reads the rest after it. SetUp puts back the defaults, so nothing leaks from one
// test into the next.
Seen seen;
// Longer than the largest uint16_t, 65535, so no answerLength can make replyRead read past its
// end.
std::vector<uint8_t> content(70000, 'x');

int readHandler(orlop::StyxFid* fid, uint16_t count, uint32_t offset) {
  seen.readCount = count;
  seen.readOffset = offset;
  // The reply goes out from inside the handler, before the result is returned. That is why a
  // result can still say failure when the client already has its Rread.
  if (seen.answer) orlop::replyRead(fid, seen.answerLength, content.data());
  return seen.readResult;
}
int writeHandler(orlop::StyxFid*, uint16_t* count, const uint8_t* data, uint32_t offset) {
  // Copied with the count as offered, before that count is changed below, so written shows the
  // whole text even when the handler then claims fewer or more bytes.
  seen.written.assign(reinterpret_cast<const char*>(data), *count);
  seen.writeOffset = offset;
  *count = static_cast<uint16_t>(*count + seen.takeExtra);
  // A result of 0 leaves it to *count to say how much was taken. With 5 bytes offered, a takeExtra
  // of -2 leaves 3 and one of 100 leaves 105.
  return seen.writeResult;
}
int openHandler(orlop::StyxFid*, uint16_t*, uint8_t mode) {
  ++seen.opens;
  seen.openMode = mode;
  return 0;
}
// Any mode that reaches this handler is refused, so a different error from the "refuse" node shows
// that an earlier check came first.
int refuseOpen(orlop::StyxFid*, uint16_t*, uint8_t) { return 1; }
// The returned count is never zero after the increment, yet the clunk test expects Rclunk: the
// result of this handler does not turn the reply into an error.
int clunkHandler(orlop::StyxFid*) { return ++seen.clunks; }

// The first four slots are read, write, open and clunk. The tables that follow leave out read or
// write to make a node that cannot be opened in that direction.
const orlop::NodeHandlers rwHandlers = {readHandler, writeHandler, openHandler, clunkHandler,
                                        nullptr, nullptr};
const orlop::NodeHandlers roHandlers = {readHandler, nullptr, nullptr, nullptr, nullptr, nullptr};
const orlop::NodeHandlers woHandlers = {nullptr, writeHandler, nullptr, nullptr, nullptr, nullptr};
const orlop::NodeHandlers refusing = {readHandler, nullptr, refuseOpen, nullptr, nullptr, nullptr};

class OpenIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = Seen{};
    StyxServer* s = &h.server();
    dir = orlop::createDirectory(s, nullptr, "d");
    rw = orlop::createNode(s, nullptr, false, "rw", &rwHandlers, nullptr);
    ASSERT_TRUE(dir && rw);
    ASSERT_TRUE(orlop::createNode(s, nullptr, false, "ro", &roHandlers, nullptr));
    ASSERT_TRUE(orlop::createNode(s, nullptr, false, "wo", &woHandlers, nullptr));
    ASSERT_TRUE(orlop::createNode(s, nullptr, false, "none", nullptr, nullptr));
    ASSERT_TRUE(orlop::createNode(s, nullptr, false, "refuse", &refusing, nullptr));
    ASSERT_TRUE(orlop::createNode(s, dir, false, "inner", &rwHandlers, nullptr));
    // Fid 1 is the root, and the walks in these tests start from it. It is never opened itself,
    // which the read and write test uses as a case.
    ASSERT_TRUE(isType(h.attach(1), styx::Rattach));
  }

  Harness h;
  orlop::StyxNode* dir = nullptr;
  orlop::StyxNode* rw = nullptr;
};

struct OpenCase {
  const char* name;
  uint8_t mode;
  const char* error;  // null: Ropen
};

TEST_F(OpenIoTest, ModeChecks) {
  using namespace styx;
  const char* const denied = orlop::ERR_PERMISSION;
  const OpenCase cases[] = {
      {"d", OREAD, nullptr},           {"d", OWRITE, denied},
      {"d", ORDWR, denied},            {"d", OEXEC, denied},
      {"d", OREAD | OTRUNC, denied},   {"d", OREAD | ORCLOSE, denied},
      {"rw", OREAD, nullptr},          {"rw", OWRITE, nullptr},
      {"rw", ORDWR, nullptr},          {"rw", OWRITE | OTRUNC, nullptr},
      {"rw", OREAD | OTRUNC, nullptr}, {"rw", OEXEC, denied},
      {"rw", OREAD | ORCLOSE, denied}, {"ro", OREAD, nullptr},
      {"ro", OWRITE, denied},          {"ro", ORDWR, denied},
      {"ro", OREAD | OTRUNC, denied},  {"wo", OWRITE, nullptr},
      {"wo", OREAD, denied},           {"none", OREAD, denied},
      {"none", OWRITE, denied},        {"refuse", OREAD, orlop::ERR_CANNOT_OPEN},
  };
  // Each case takes a fid of its own and none is clunked, so the fids that were opened stay open
  // and add up in openCount at the end.
  uint32_t fid = 10;
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(c.mode));
    ASSERT_TRUE(isType(h.walk(1, fid, {c.name}), styx::Rwalk));
    const Reply* r = h.open(fid, c.mode);
    // The server's own record is looked up as well as the reply, because a refused open must leave
    // the fid in place but not marked open.
    const orlop::StyxFid* record = orlop::fidFind(&h.server(), fid);
    if (c.error != nullptr) {
      EXPECT_TRUE(isError(r, c.error));
      EXPECT_EQ(record->open, 0);
    } else {
      ASSERT_TRUE(isType(r, styx::Ropen));
      EXPECT_EQ(r->m.qid.path, record->qid.path);
      EXPECT_EQ(record->open, 1);
    }
    ++fid;
  }
  // The five granted opens of "rw" in the table: OREAD, OWRITE, ORDWR, OWRITE with OTRUNC, and
  // OREAD with OTRUNC. The refused OEXEC and ORCLOSE must not count.
  EXPECT_EQ(rw->openCount, 5);
}

TEST_F(OpenIoTest, ChecksComeInOrder) {
  // Already open wins over a mode that would be refused.
  ASSERT_TRUE(isType(h.walk(1, 2, {"d"}), styx::Rwalk));
  ASSERT_TRUE(isType(h.open(2, styx::OREAD), styx::Ropen));
  EXPECT_TRUE(isError(h.open(2, styx::OWRITE), orlop::ERR_ALREADY_OPEN));
  EXPECT_TRUE(isError(h.open(2, styx::OREAD), orlop::ERR_ALREADY_OPEN));
  // The mode checks come before the node's own open handler.
  ASSERT_TRUE(isType(h.walk(1, 3, {"refuse"}), styx::Rwalk));
  // "refuse" has no write handler, so OWRITE fails the mode check. Had the open handler been asked
  // first, the error would be ERR_CANNOT_OPEN.
  EXPECT_TRUE(isError(h.open(3, styx::OWRITE), orlop::ERR_PERMISSION));
  ASSERT_TRUE(isType(h.walk(1, 4, {"rw"}), styx::Rwalk));
  EXPECT_TRUE(isError(h.open(4, styx::OEXEC), orlop::ERR_PERMISSION));
  // Only the "rw" node counts its opens here, and its one attempt was OEXEC, so a zero means the
  // mode check ended that request before openHandler ran.
  EXPECT_EQ(seen.opens, 0);
}

// OTRUNC on a reading open of a writable node is granted, but the bit is taken out before the
// handler sees the mode. With OWRITE or ORDWR it is passed on.
TEST_F(OpenIoTest, OpenHandlerSeesTruncationOnlyForWritingOpens) {
  const struct {
    uint8_t mode, passed;
  } cases[] = {
      {styx::OREAD | styx::OTRUNC, styx::OREAD},
      {styx::OWRITE | styx::OTRUNC, styx::OWRITE | styx::OTRUNC},
      {styx::ORDWR | styx::OTRUNC, styx::ORDWR | styx::OTRUNC},
      {styx::OWRITE, styx::OWRITE},
  };
  uint32_t fid = 20;
  for (const auto& c : cases) {
    ASSERT_TRUE(isType(h.walk(1, fid, {"rw"}), styx::Rwalk));
    ASSERT_TRUE(isType(h.open(fid++, c.mode), styx::Ropen));
    EXPECT_EQ(seen.openMode, c.passed) << "mode " << int(c.mode);
  }
}

TEST_F(OpenIoTest, IounitIsTheNodesOrTheLargestThatFitsTheMessageSize) {
  ASSERT_TRUE(isType(h.walk(1, 2, {"d"}), styx::Rwalk));
  // A directory reports a fixed 512. The "rw" node has no size of its own, so its value follows
  // the message size.
  EXPECT_EQ(h.open(2, styx::OREAD)->m.iounit, 512u);
  ASSERT_TRUE(isType(h.walk(1, 3, {"rw"}), styx::Rwalk));
  EXPECT_EQ(h.open(3, styx::OREAD)->m.iounit, 65535u) << "no Tversion: no message size set";
  for (uint32_t msize : {8192u, 65535u, 70000u}) {
    SCOPED_TRACE(msize);
    ASSERT_TRUE(isType(h.version(msize, "9P2000"), styx::Rversion));
    // A known Tversion drops all fids, so fid 1 must be attached again before the walk, and fid 3
    // is free to be used again.
    ASSERT_TRUE(isType(h.attach(1), styx::Rattach));
    ASSERT_TRUE(isType(h.walk(1, 3, {"rw"}), styx::Rwalk));
    // For msize 8192 this is 8168. For 65535 and for 70000 it is 65511, since the negotiated size
    // is capped at 65535.
    EXPECT_EQ(h.open(3, styx::OREAD)->m.iounit, std::min(msize, 65535u) - 24);
  }
}

// Two errors are told apart: a fid that is not open gives ERR_BAD_FID, whatever its node could do,
// and one open in the wrong mode gives ERR_PERMISSION. Fids 6, 7 and 1 are of the first kind.
TEST_F(OpenIoTest, ReadAndWriteNeedThatFidOpenInAFittingMode) {
  h.openPath(2, {"rw"}, styx::OREAD);
  h.openPath(3, {"rw"}, styx::OWRITE);
  h.openPath(4, {"rw"}, styx::ORDWR);
  h.openPath(5, {"ro"}, styx::OREAD);
  ASSERT_TRUE(isType(h.walk(1, 6, {"rw"}), styx::Rwalk));   // walked, never opened
  ASSERT_TRUE(isType(h.walk(1, 7, {"none"}), styx::Rwalk));
  const struct {
    uint32_t fid;
    const char* readError;  // null: Rread
    const char* writeError; // null: Rwrite
  } cases[] = {
      {2, nullptr, orlop::ERR_PERMISSION},
      {3, orlop::ERR_PERMISSION, nullptr},
      {4, nullptr, nullptr},
      {5, nullptr, orlop::ERR_PERMISSION},
      {6, orlop::ERR_BAD_FID, orlop::ERR_BAD_FID},
      {7, orlop::ERR_BAD_FID, orlop::ERR_BAD_FID},
      {1, orlop::ERR_BAD_FID, orlop::ERR_BAD_FID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fid);
    const Reply* r = h.read(c.fid, 0, 10);
    EXPECT_TRUE(c.readError ? isError(r, c.readError) : isType(r, styx::Rread));
    const Reply* w = h.write(c.fid, 0, "abc");
    EXPECT_TRUE(c.writeError ? isError(w, c.writeError) : isType(w, styx::Rwrite));
  }
}

// A negative result becomes ERR_IO only while the request is still unanswered. READ_NO_REPLY
// without an answer sends nothing at all, and a positive result such as 5 counts as success.
TEST_F(OpenIoTest, ReadHandlerResults) {
  h.openPath(2, {"rw"}, styx::OREAD);
  const struct {
    bool answer;
    int result;
    const char* error;  // null: whatever the handler answered
    bool replied;
  } cases[] = {
      {true, 0, nullptr, true},
      {true, 5, nullptr, true},
      {false, orlop::READ_NO_REPLY, nullptr, false},
      {true, orlop::READ_NO_REPLY, nullptr, true},
      {false, -1, orlop::ERR_IO, true},
      {false, -3, orlop::ERR_IO, true},
      {true, -1, nullptr, true},  // answered already: no second reply
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.answer) + " " + std::to_string(c.result));
    seen.answer = c.answer;
    seen.readResult = c.result;
    seen.answerLength = 3;
    // Counted before each read, because only the difference shows both a missing reply and a
    // second one.
    const size_t before = h.replyCount();
    const Reply* r = h.read(2, 0, 10);
    EXPECT_EQ(h.result, 0);
    EXPECT_EQ(h.replyCount(), before + (c.replied ? 1 : 0));
    if (!c.replied) continue;
    if (c.error != nullptr) {
      EXPECT_TRUE(isError(r, c.error));
    } else {
      ASSERT_TRUE(isType(r, styx::Rread));
      EXPECT_EQ(r->m.count, 3u);
    }
  }
  // The last case answered its read, and answering must clear the pending request even though the
  // handler then returned -1.
  EXPECT_EQ(orlop::fidFind(&h.server(), 2)->request, nullptr);
}

// An Rread spends 11 bytes before its data: 4 for size, 1 for type, 2 for tag and 4 for count. So
// msize 8192 leaves 8181, and 65535 leaves 65524. The handler is given the smaller of that room
// and the client's count, and the reply is cut to it: with count 10 and 100 bytes offered, 10 are
// sent. The 32-bit count 0xFFFFFFFF must be limited before it is narrowed to 16 bits.
TEST_F(OpenIoTest, ReplyNeverExceedsTheCountOrTheMessageSize) {
  h.openPath(2, {"rw"}, styx::OREAD);
  const struct {
    uint32_t msize;  // 0: no Tversion
    uint32_t count;
    uint16_t offered;
    uint16_t handlerCount, sent;
  } cases[] = {
      {0, 10, 100, 10, 10},
      {0, 100, 3, 100, 3},
      {0, 0, 100, 0, 0},
      {0, 65535, 65535, 65524, 65524},
      {0, 0xFFFFFFFF, 65535, 65524, 65524},
      {8192, 65535, 65535, 8181, 8181},
      {orlop::MIN_MSIZE, 1000, 1000, orlop::MIN_MSIZE - 11, orlop::MIN_MSIZE - 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.msize) + "/" + std::to_string(c.count));
    // A negotiated size stays in force for the cases after it, so those with msize 0 have to come
    // first in the table. Tversion also ends fid 2, which is why it is opened again.
    if (c.msize != 0) {
      ASSERT_TRUE(isType(h.version(c.msize, "9P2000"), styx::Rversion));
      h.openPath(2, {"rw"}, styx::OREAD);
    }
    seen.answerLength = c.offered;
    const Reply* r = h.read(2, 7, c.count);
    ASSERT_TRUE(isType(r, styx::Rread));
    EXPECT_EQ(seen.readCount, c.handlerCount);
    EXPECT_EQ(seen.readOffset, 7u);
    EXPECT_EQ(r->m.count, c.sent);
  }
}

// The reply reports what the handler left in the count, but at most the 5 bytes offered: 5 - 2
// gives 3, while 5 + 100 is cut back to 5. A negative result gives ERR_IO instead.
TEST_F(OpenIoTest, WriteHandlerResults) {
  h.openPath(2, {"rw"}, styx::OWRITE);
  const struct {
    int result, extra;
    const char* error;
    uint32_t reported;
  } cases[] = {
      {0, 0, nullptr, 5},
      {0, -2, nullptr, 3},
      {0, 100, nullptr, 5},  // never more than offered
      {-1, 0, orlop::ERR_IO, 0},
  };
  for (const auto& c : cases) {
    seen.writeResult = c.result;
    seen.takeExtra = c.extra;
    const Reply* r = h.write(2, 40, "hello");
    EXPECT_EQ(seen.written, "hello");
    EXPECT_EQ(seen.writeOffset, 40u);
    if (c.error != nullptr) {
      EXPECT_TRUE(isError(r, c.error));
    } else {
      ASSERT_TRUE(isType(r, styx::Rwrite));
      EXPECT_EQ(r->m.count, c.reported);
    }
  }
}

TEST_F(OpenIoTest, ClunkAndRemoveEndTheFidAndCallClunkOnlyWhenOpen) {
  h.openPath(2, {"rw"}, styx::OREAD);
  ASSERT_TRUE(isType(h.walk(1, 3, {"rw"}), styx::Rwalk));
  h.openPath(4, {"rw"}, styx::OREAD);
  ASSERT_EQ(rw->openCount, 2);
  EXPECT_TRUE(isType(h.clunk(3), styx::Rclunk));
  // Fid 3 was walked to but never opened, so its end is no concern of the node's clunk handler.
  EXPECT_EQ(seen.clunks, 0);
  EXPECT_TRUE(isType(h.clunk(2), styx::Rclunk));
  EXPECT_EQ(seen.clunks, 1);
  EXPECT_EQ(rw->openCount, 1);
  // The remove is refused, but the fid ends all the same: its clunk handler runs, openCount drops,
  // and the next request on fid 4 does not find it.
  EXPECT_TRUE(isError(h.remove(4), orlop::ERR_PERMISSION));
  EXPECT_EQ(seen.clunks, 2);
  EXPECT_EQ(rw->openCount, 0);
  EXPECT_TRUE(isError(h.clunk(4), orlop::ERR_NO_SUCH_FID));
  EXPECT_TRUE(isError(h.remove(1), orlop::ERR_PERMISSION));
  // The refused remove of the root has ended fid 1 too, which leaves no fid at all.
  EXPECT_EQ(h.server().fidCount, 0u);
}

// A null fid and a fid with no read waiting give the same -3. The one reply counted is the
// Rattach.
TEST(ReplyRead, WithoutAPendingRequestNothingIsSent) {
  Harness h;
  ASSERT_TRUE(isType(h.attach(1), styx::Rattach));
  uint8_t byte = 'x';
  EXPECT_EQ(orlop::replyRead(nullptr, 1, &byte), -3);
  EXPECT_EQ(orlop::replyRead(orlop::fidFind(&h.server(), 1), 1, &byte), -3);
  EXPECT_EQ(h.replyCount(), 1u);
}

}  // namespace
}  // namespace orlop_test

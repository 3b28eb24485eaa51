// Tversion, Tattach, the requests that need no node, and input that is not
// a request at all.
#include <cstring>

#include "server/tests/harness.h"

namespace orlop_test {
namespace {

struct VersionCase {
  uint32_t msize;
  const char* version;
  const char* answer;  // null: Rerror
  uint32_t msizeAnswer;
};

// A suffix after "9P2000" is accepted and answered without it, but a shorter "9P200" is unknown. A
// size above 65535 is lowered to that, and one below MIN_MSIZE is an error.
TEST(Version, NegotiatesProtocolAndSize) {
  const VersionCase cases[] = {
      {8192, "9P2000", "9P2000", 8192},
      {8192, "9P2000.u", "9P2000", 8192},
      {8192, "9P2000.L", "9P2000", 8192},
      {65535, "9P2000", "9P2000", 65535},
      {1u << 20, "9P2000", "9P2000", 65535},
      {orlop::MIN_MSIZE, "9P2000", "9P2000", orlop::MIN_MSIZE},
      {8192, "9P1999", "unknown", 8192},
      {8192, "9P200", "unknown", 8192},
      {8192, "", "unknown", 8192},
      {orlop::MIN_MSIZE - 1, "9P2000", nullptr, 0},
      {0, "9P2000", nullptr, 0},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " msize " + std::to_string(c.msize));
    // A new server for each case, so that the checks of an unchanged msize start from MAXMESSAGE
    // and not from an earlier case's size.
    Harness h;
    const Reply* r = h.version(c.msize, c.version, 7);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->m.tag, 7);
    if (c.answer == nullptr) {
      EXPECT_TRUE(isError(r, orlop::ERR_MSIZE_TOO_SMALL));
      EXPECT_EQ(h.server().msize, styx::MAXMESSAGE);
      continue;
    }
    ASSERT_TRUE(isType(r, styx::Rversion));
    EXPECT_STREQ(r->m.version, c.answer);
    EXPECT_EQ(r->m.msize, c.msizeAnswer);
    const bool known = std::strcmp(c.answer, "9P2000") == 0;
    // An answer of "unknown" still carries a size, 8192 in these cases, but the server does not
    // adopt it.
    EXPECT_EQ(h.server().msize, known ? c.msizeAnswer : styx::MAXMESSAGE);
  }
}

TEST(Version, KnownVersionStartsWithoutFidsAndUnknownKeepsThem) {
  Harness h;
  ASSERT_TRUE(isType(h.attach(1), styx::Rattach));
  ASSERT_TRUE(isType(h.version(8192, "9P3000"), styx::Rversion));
  // An unknown version settles nothing, so the session and its fid 1 go on. Only the accepted
  // version below clears them.
  EXPECT_NE(orlop::fidFind(&h.server(), 1), nullptr);
  ASSERT_TRUE(isType(h.version(8192, "9P2000"), styx::Rversion));
  EXPECT_TRUE(isError(h.clunk(1), orlop::ERR_NO_SUCH_FID));
  EXPECT_EQ(h.server().fidCount, 0u);
}

TEST(Attach, SecondAttachLeavesEveryFidOfTheFirst) {
  Harness h;
  const Reply* r = h.attach(1);
  ASSERT_TRUE(isType(r, styx::Rattach));
  EXPECT_EQ(r->m.qid.path, 0u);
  EXPECT_EQ(r->m.qid.type, styx::QTDIR);
  // A walk without names makes fid 5 a second fid for the root, so the later attach on 5 must be
  // refused as in use, not take it over.
  ASSERT_TRUE(isType(h.walk(1, 5, {}), styx::Rwalk));
  ASSERT_TRUE(isType(h.attach(2), styx::Rattach));
  EXPECT_TRUE(isError(h.attach(5), orlop::ERR_FID_IN_USE));
  EXPECT_TRUE(isType(h.clunk(1), styx::Rclunk));
  EXPECT_TRUE(isType(h.clunk(5), styx::Rclunk));
  EXPECT_TRUE(isType(h.clunk(2), styx::Rclunk));
  EXPECT_EQ(h.server().fidCount, 0u);
}

TEST(Attach, FidLimitRefusesAnAttachBeyondIt) {
  Harness h;
  h.server().fidLimit = 2;
  ASSERT_TRUE(isType(h.attach(1), styx::Rattach));
  ASSERT_TRUE(isType(h.attach(2), styx::Rattach));
  EXPECT_TRUE(isError(h.attach(3), orlop::ERR_TOO_MANY_FIDS));
  // The refused attach must not leave a fid behind that counts against the limit.
  EXPECT_EQ(h.server().fidCount, 2u);
}

TEST(Requests, FixedAnswers) {
  Harness h;
  ASSERT_TRUE(isType(h.attach(1), styx::Rattach));
  StyxMessage auth;
  auth.type = styx::Tauth;
  auth.afid = 3;
  EXPECT_TRUE(isError(h.send(auth), orlop::ERR_NO_AUTH));

  StyxMessage flush;
  flush.type = styx::Tflush;
  flush.tag = 4;
  // No request is waiting under this tag, since the attach has been answered, and the flush still
  // gets its Rflush.
  flush.oldtag = 1;
  EXPECT_TRUE(isType(h.send(flush), styx::Rflush));

  StyxMessage create;
  create.type = styx::Tcreate;
  // An attached fid is used so that the refusal is about creating and not about an unknown fid.
  create.fid = 1;
  create.name = "new";
  EXPECT_TRUE(isError(h.send(create), orlop::ERR_NO_CREATE));
}

// Fid 2 is never made. The fid is looked up before anything else about the request, so even
// Tcreate gets ERR_NO_SUCH_FID here and not ERR_NO_CREATE.
TEST(Requests, UnknownFidIsAnsweredForEveryTypeThatNamesOne) {
  const uint8_t types[] = {styx::Twalk,  styx::Topen,   styx::Tcreate, styx::Tread, styx::Twrite,
                           styx::Tclunk, styx::Tremove, styx::Tstat,   styx::Twstat};
  Harness h;
  ASSERT_TRUE(isType(h.attach(1), styx::Rattach));
  const std::vector<uint8_t> entry = untouchedEntry();
  for (uint8_t type : types) {
    SCOPED_TRACE(int(type));
    StyxMessage m;
    m.type = type;
    m.tag = 9;
    m.fid = 2;
    // One message serves all the types: name is there for Tcreate, and the stat entry for Twstat.
    m.name = "x";
    m.nstat = static_cast<uint16_t>(entry.size());
    m.stat = entry.data();
    EXPECT_TRUE(isError(h.send(m), orlop::ERR_NO_SUCH_FID));
  }
  EXPECT_EQ(h.server().fidCount, 1u);
}

// The numbers are chosen to collide when cut to 16 bits: 65537 would become 1, and 0xFFFFFFFE
// would become 0xFFFE. The stat of 1 and the clunk of 0xFFFE must therefore find nothing.
TEST(Requests, FidNumbersAreThirtyTwoBitsWide) {
  Harness h;
  ASSERT_TRUE(isType(h.attach(65537), styx::Rattach));
  EXPECT_TRUE(isError(h.stat(1), orlop::ERR_NO_SUCH_FID));
  ASSERT_TRUE(isType(h.walk(65537, 1, {}), styx::Rwalk));
  ASSERT_TRUE(isType(h.walk(1, 0xFFFFFFFE, {}), styx::Rwalk));
  EXPECT_TRUE(isError(h.clunk(0xFFFE), orlop::ERR_NO_SUCH_FID));
  EXPECT_TRUE(isType(h.clunk(0xFFFFFFFE), styx::Rclunk));
  EXPECT_TRUE(isType(h.clunk(65537), styx::Rclunk));
  EXPECT_TRUE(isType(h.clunk(1), styx::Rclunk));
  EXPECT_EQ(h.server().fidCount, 0u);
}

// The size in the first 4 bytes counts the whole message, so a Tclunk is 11 bytes, 0x0B. The first
// such input stops after 9, and the others claim 12.
TEST(Input, BytesThatAreNoRequestGetNoReply) {
  Harness h;
  ASSERT_TRUE(isType(h.attach(1), styx::Rattach));
  const std::vector<std::vector<uint8_t>> inputs = {
      {},
      {0x0B, 0, 0, 0, styx::Tclunk, 1, 0, 1, 0},            // truncated
      {0x0C, 0, 0, 0, styx::Tclunk, 1, 0, 1, 0, 0, 0, 0},   // fields end before the size
      {0x0C, 0, 0, 0, styx::Tclunk, 1, 0, 1, 0, 0, 0},      // size says more than present
      {0x07, 0, 0, 0, styx::Rflush, 1, 0},                  // a reply
      {0x07, 0, 0, 0, styx::Terror, 1, 0},
      {0x07, 0, 0, 0, 99, 1, 0},
      {0x07, 0, 0, 0, 128, 1, 0},
      {0x11, 0, 0, 0, styx::Twalk, 1, 0, 1, 0, 0, 0, 2, 0, 0, 0, 17, 0},  // 17 names
  };
  for (const auto& bytes : inputs) {
    EXPECT_EQ(h.sendRaw(bytes), -1);
  }
  EXPECT_EQ(h.replyCount(), 1u);
  EXPECT_EQ(orlop::serverInput(&h.server(), 0, nullptr), -1);
  EXPECT_EQ(orlop::serverInput(nullptr, 0, nullptr), -1);
  // Several inputs look like a Tclunk of fid 1. That the fid is still there shows that none of
  // them took effect.
  EXPECT_EQ(h.server().fidCount, 1u);
}

TEST(ErrorTexts, EveryKeyHasATextInEachTableAndErrnoNamesMapToCLibraryTexts) {
  // Count is one past the last key, so this loop covers both tables, and a key added without a
  // text fails here.
  for (int i = 0; i < static_cast<int>(orlop::ServerError::Count); ++i) {
    EXPECT_NE(orlop::LIBRARY_ERROR_TEXTS.text[i], nullptr) << i;
    EXPECT_NE(orlop::ERRNO_ERROR_TEXTS.text[i], nullptr) << i;
  }
  EXPECT_STREQ(orlop::errnoText(orlop::Errno::NoEntry), "No such file or directory");
  EXPECT_STREQ(orlop::errnoText(orlop::Errno::ReadOnly), "Read-only file system");
  EXPECT_EQ(orlop::errnoText(orlop::Errno::Count), nullptr);
  Harness h;
  EXPECT_STREQ(orlop::errorText(&h.server(), orlop::ServerError::NotFound), "path not found");
  // The table is reached through a pointer in the server, so changing it switches the texts of a
  // running server at once.
  h.server().errors = &orlop::ERRNO_ERROR_TEXTS;
  EXPECT_STREQ(orlop::errorText(&h.server(), orlop::ServerError::NotFound),
               "No such file or directory");
  orlop::ServerError key;
  // A handler can return a key packed into its result, and it must come back unchanged. A plain
  // -1, READ_NO_REPLY and the out-of-range Count must not be taken for keys.
  EXPECT_TRUE(orlop::handlerErrorKey(orlop::handlerError(orlop::ServerError::NoSpace), &key));
  EXPECT_EQ(key, orlop::ServerError::NoSpace);
  EXPECT_FALSE(orlop::handlerErrorKey(-1, &key));
  EXPECT_FALSE(orlop::handlerErrorKey(orlop::READ_NO_REPLY, &key));
  EXPECT_FALSE(orlop::handlerErrorKey(orlop::handlerError(orlop::ServerError::Count), &key));
}

}  // namespace
}  // namespace orlop_test

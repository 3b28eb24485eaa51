// The requests each operation sends, recorded on their way to the test device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/tests/test_connections.h"
#include "client/tests/two_clients.h"
#include "client/vireo.h"
#include "transport/local_connection.h"

namespace {

using Lines = std::vector<std::string>;

// The members are built in this order and destroyed in reverse, so the client can still send its
// final clunks through the recording and the device. Fids 1 and 2 go to the attach, and a test's
// own fids start at 10. Numbers of clunked fids are not used again within these tests, so an
// operation added in the middle of one shifts all the fids expected after it.
class Sequences : public ::testing::Test {
 protected:
  // The one-request-at-a-time sequences, as sent where the server may not
  // answer in order.
  Sequences() : recording(local), client(&recording) {
    recording.setPipelining(false);
    // Drops the Tattach and Twalk of the client's constructor; the expected lines then hold only
    // what the test itself causes.
    recording.log.clear();
  }

  LocalConnection local;
  vireotest::RecordingConnection recording;
  vireo::Client client;
};

TEST(NewClient, AttachesAndClonesThenClunksTwoBeforeOne) {
  LocalConnection local;
  vireotest::RecordingConnection recording(local);
  {
    vireo::Client client(&recording);
    // The tags are read from the log before take(), which hands over the lines so far so that the
    // next take() starts after them.
    ASSERT_EQ(recording.log.size(), 2u);
    EXPECT_EQ(recording.log[0].tag, 1);
    EXPECT_EQ(recording.log[1].tag, 2);
    // Fid 1 stands for the root and fid 2, its clone, for the working directory. The afid is the
    // protocol's NOFID, 0xFFFFFFFF: no authentication.
    EXPECT_EQ(recording.take(), (Lines{"Tattach 1 afid 4294967295 nobody nobody", "Twalk 1>2"}));
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(client.cwd(), "/");
  }
  // The client's destructor sent these at the end of the block.
  EXPECT_EQ(recording.take(), (Lines{"Tclunk 2", "Tclunk 1"}));
}

TEST(NewConnection, BeginsWithTversionOfTheLargestMessage) {
  // The Tversion the connection sent at construction set the device's msize.
  LocalConnection local(4096);
  EXPECT_EQ(local.server().msize, 4096u);
  EXPECT_EQ(local.maxMessage(), 4096u);
  EXPECT_EQ(LocalConnection().maxMessage(), 65535u);

  // What startSession sends on any transport.
  LocalConnection inner;
  vireotest::RecordingConnection recording(inner);
  // Returns the size agreed with the device, which is what later requests must keep to.
  EXPECT_EQ(vireo::startSession(recording, 8192), 8192u);
  ASSERT_EQ(recording.log.size(), 1u);
  EXPECT_EQ(recording.log[0].type, styx::Tversion);
  // Tversion opens the session and so carries NOTAG, not a tag from the counter.
  EXPECT_EQ(recording.log[0].tag, styx::NOTAG);
}

TEST(TwoClients, ShareTheConnectionsFidsAndTags) {
  LocalConnection local;
  vireotest::RecordingConnection recording(local);
  {
    vireo::Client first(&recording);
    vireo::Client second(&recording);
    vireo::Fid a(&first, "msg");
    vireo::Fid b(&second, "msg");
    // Fids are handed out per connection: the second client starts at 10, and the two handles get
    // 12 and 13 although they belong to different clients. Each relative path still starts from
    // its own client's working directory, fid 2 or fid 11.
    EXPECT_EQ(recording.take(),
              (Lines{"Tattach 1 afid 4294967295 nobody nobody", "Twalk 1>2",
                     "Tattach 10 afid 4294967295 nobody nobody", "Twalk 10>11", "Twalk 2>12 msg",
                     "Twalk 11>13 msg"}));
  }
  // Locals die in reverse order: b, a, then the second client and the first, each letting go of
  // its working directory before its root.
  EXPECT_EQ(recording.take(), (Lines{"Tclunk 13", "Tclunk 12", "Tclunk 11", "Tclunk 10",
                                     "Tclunk 2", "Tclunk 1"}));
  // One request in flight at a time, so tags count up without a gap.
  for (size_t i = 0; i < recording.log.size(); ++i) EXPECT_EQ(recording.log[i].tag, i + 1);
  vireotest::checkTwoClientsKeepApart(local);
}

TEST(Tags, CountUpSkippingThoseInFlightAndNeverNotag) {
  vireo::Session session;
  EXPECT_EQ(session.acquireTag(), 1);
  EXPECT_EQ(session.acquireTag(), 2);
  session.releaseTag(1);
  // Tag 1 is free again but is not taken at once; the counter moves on and comes back to it only
  // after a full round.
  EXPECT_EQ(session.acquireTag(), 3);
  // Round the whole space: 2 and 3 are still in flight and are skipped.
  for (uint32_t tag = 4; tag < styx::NOTAG; ++tag) session.releaseTag(session.acquireTag());
  // The loop used 4 to 65534. The counter then passes over NOTAG, 65535, and starts again at 1.
  EXPECT_EQ(session.acquireTag(), 1);
  EXPECT_EQ(session.acquireTag(), 4);
  // Takes the remaining 65530 tags and keeps them. With 1 to 4 held already, all 65534 usable tags
  // are in flight, so the next request for one has to throw.
  for (uint32_t n = 5; n < styx::NOTAG; ++n) EXPECT_NE(session.acquireTag(), styx::NOTAG);
  EXPECT_THROW(session.acquireTag(), vireo::Error);
  EXPECT_EQ(vireo::lastError().message(), "too many requests in flight");
}

TEST_F(Sequences, ReadAllReadsInPiecesOfOneMessage) {
  std::string into;
  EXPECT_EQ(client.readAll("msg", into, 32767), 10);
  EXPECT_EQ(into, "orlop test");
  // The device gave 10 bytes of the 32767 asked. A short read does not prove the end, so a second
  // one asks for the remaining 32757 at offset 10, and its empty reply ends the loop.
  EXPECT_EQ(recording.take(), (Lines{"Twalk 2>10 msg", "Topen 10 mode 0", "Tread 10 @0 #32767",
                                     "Tread 10 @10 #32757", "Tclunk 10"}));

  into.clear();
  EXPECT_EQ(client.readAll("/msg", into, 0), 0);
  // With a limit of 0 the file is still walked and opened, so a missing or forbidden one would be
  // noticed, but no Tread is sent.
  EXPECT_EQ(recording.take(), (Lines{"Twalk 1>11 msg", "Topen 11 mode 0", "Tclunk 11"}));

  // A limit above one message is honoured, and reading stops at it. With
  // one message in flight no Tstat goes beside the reads; with more, the
  // file's length, once the first read came back full, sizes the buffer.
  into.clear();
  EXPECT_EQ(client.readAll("lg/dataout", into, 100000), 100000);
  EXPECT_EQ(into.size(), 100000u);
  // 65524 is the largest message, 65535, less the 11 bytes that precede the data in an Rread. The
  // second read asks only for the 34476 bytes left, and as they fill the limit no empty read
  // follows.
  EXPECT_EQ(recording.take(),
            (Lines{"Twalk 2>12 lg/dataout", "Topen 12 mode 0", "Tread 12 @0 #65524",
                   "Tread 12 @65524 #34476", "Tclunk 12"}));
  recording.setWindow(2);
  into.clear();
  EXPECT_EQ(client.readAll("lg/dataout", into, 100000), 100000);
  EXPECT_EQ(recording.take(),
            (Lines{"Twalk 2>13 lg/dataout", "Topen 13 mode 0", "Tread 13 @0 #65524",
                   "Tstat 13", "Tread 13 @65524 #34476", "Tclunk 13"}));
}

TEST_F(Sequences, WriteAllTruncatesAndWritesEveryByte) {
  // A Twrite has 23 bytes before its data, so one carries at most 65535 - 23 = 65512, and the
  // rest, 34488, goes in a second. Mode 17 is OWRITE (1) with OTRUNC (16).
  EXPECT_EQ(client.writeAll("lg/datain", std::string(100000, 'x')), 100000u);
  EXPECT_EQ(recording.take(),
            (Lines{"Twalk 2>10 lg/datain", "Topen 10 mode 17", "Twrite 10 @0 #65512",
                   "Twrite 10 @65512 #34488", "Tclunk 10"}));

  // Opening with OTRUNC empties the file; there is nothing to send.
  EXPECT_EQ(client.writeAll("str", ""), 0u);
  EXPECT_EQ(recording.take(), (Lines{"Twalk 2>11 str", "Topen 11 mode 17", "Tclunk 11"}));

  // "str" holds 64 bytes: the short write ends the loop, with no
  // continuation for the server to refuse.
  EXPECT_EQ(client.writeAll("str", std::string(100, 's')), 64u);
  // The request offers all 100 bytes. The caller learns of the short write from the returned 64,
  // not from an exception.
  EXPECT_EQ(recording.take(),
            (Lines{"Twalk 2>12 str", "Topen 12 mode 17", "Twrite 12 @0 #100", "Tclunk 12"}));
}

TEST_F(Sequences, OpenModesAreStyxModes) {
  const struct {
    bool read, write;
    uint8_t mode;
  } cases[] = {
      {true, false, styx::OREAD},
      {false, true, styx::OWRITE},
      {true, true, styx::ORDWR},
      {false, false, styx::OREAD},
  };
  // The inner block destroys the file, so each round logs a walk, an open and a clunk, with the
  // open at index 1. Asking for neither reading nor writing falls back to OREAD.
  for (const auto& c : cases) {
    { vireo::File file(&client, "/str", vireo::OpenMode::of(c.read, c.write)); }
    ASSERT_EQ(recording.log.size(), 3u);
    EXPECT_EQ(recording.log[1].type, styx::Topen);
    EXPECT_EQ(recording.log[1].mode, c.mode) << c.read << c.write;
    // Without this the next round's open would not be at index 1.
    recording.log.clear();
  }
}

TEST_F(Sequences, EveryDestroyedHandleClunksItsFid) {
  {
    vireo::Fid walked(&client, "util");
    // Copying a Fid walks no names from 10 to a fresh 11, so each copy has a server fid of its own
    // to clunk.
    vireo::Fid copy(walked);
    vireo::File file(&client, "/msg", vireo::OpenMode::read());
    vireo::Directory directory(&client, "/lg");
  }
  // The Directory uses two fids, 13 to test the path and 14 to read it, and clunks both while it
  // is being built. What is left for the end of the block is 12, 11 and 10, in reverse order of
  // creation.
  EXPECT_EQ(recording.take(),
            (Lines{"Twalk 2>10 util", "Twalk 10>11", "Twalk 1>12 msg", "Topen 12 mode 0",
                   "Twalk 1>13 lg", "Tstat 13", "Tclunk 13", "Twalk 1>14 lg", "Topen 14 mode 0",
                   "Tread 14 @0 #65524", "Tread 14 @300 #65524", "Tclunk 14", "Tclunk 12", "Tclunk 11", "Tclunk 10"}));

  // The empty path walks nothing: the open names a fid the server does not know.
  EXPECT_THROW(vireo::File(&client, "", vireo::OpenMode::read()), vireo::Error);
  // The failed open leaves no Tclunk behind, as fid 15 was never walked. An adopted fid is
  // different: the handle takes the number as given and clunks it without having walked it.
  EXPECT_EQ(recording.take(), (Lines{"Topen 15 mode 0"}));
  {
    vireo::Fid unwalked(&client, "/", vireo::AdoptFid{5});
  }
  EXPECT_EQ(recording.take(), (Lines{"Tclunk 5"}));
}

TEST_F(Sequences, FailedOpenClunksTheWalkedFid) {
  EXPECT_THROW(vireo::File(&client, "no_open", vireo::OpenMode::read()), vireo::Error);
  // The text must outlive the Tclunk that follows the refused open.
  EXPECT_EQ(vireo::lastError().message(), "permission denied");
  EXPECT_EQ(recording.take(), (Lines{"Twalk 2>10 no_open", "Topen 10 mode 0", "Tclunk 10"}));
}

TEST_F(Sequences, ListingWalksTestsThenReadsUntilEmpty) {
  vireo::Directory directory(&client, "/util");
  const Lines lines = recording.take();
  // Makes the iterator arithmetic below valid; a shorter log would put begin() + 6 past the end.
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 6),
            (Lines{"Twalk 1>10 util", "Tstat 10", "Tclunk 10", "Twalk 1>11 util",
                   "Topen 11 mode 0", "Tread 11 @0 #65524"}));
  // The device hands out 509, 506 and 141 bytes, then nothing.
  EXPECT_EQ(Lines(lines.begin() + 6, lines.end()),
            (Lines{"Tread 11 @509 #65524", "Tread 11 @1015 #65524", "Tread 11 @1156 #65524",
                   "Tclunk 11"}));

  // The stat shows a plain file, so its fid is dropped and no Topen is sent.
  EXPECT_THROW(vireo::Directory(&client, "/util/u32"), vireo::NotADirectoryError);
  EXPECT_EQ(recording.take(), (Lines{"Twalk 1>12 util/u32", "Tstat 12", "Tclunk 12"}));
}

TEST_F(Sequences, SetcwdMovesFidTwoOnlyOnceTheTargetIsADirectory) {
  client.setcwd("util");
  // The target is walked and tested on fid 10 while fid 2 still holds the old directory. Fid 2 is
  // then clunked, because a walk needs an unused number to land on, and cloned from 10. Relative
  // paths can thus go on starting at 2.
  EXPECT_EQ(recording.take(), (Lines{"Twalk 2>10 util", "Tstat 10", "Tclunk 2", "Twalk 10>2", "Tclunk 10"}));

  EXPECT_THROW(client.setcwd("msg"), vireo::Error);
  EXPECT_EQ(recording.take(), (Lines{"Twalk 2>11 msg", "Tstat 11", "Tclunk 11"}));

  EXPECT_THROW(client.setcwd("/nowhere"), vireo::Error);
  // A walk that fails at its first name creates no fid, so there is none to clunk.
  EXPECT_EQ(recording.take(), (Lines{"Twalk 1>12 nowhere"}));

  client.setcwd("");
  EXPECT_TRUE(recording.take().empty());
  EXPECT_EQ(client.cwd(), "/util");
}

TEST_F(Sequences, LongPathsWalkInStepsOfSixteen) {
  std::string path;
  for (int i = 0; i < 20; ++i) path += "lg/../";
  path += "msg";  // 41 names
  std::string into;
  EXPECT_EQ(client.readAll(path, into, 100), 10);
  EXPECT_EQ(into, "orlop test");
  std::string step;
  // Sixteen names, the most one Twalk may carry, joined without a trailing slash.
  for (int i = 0; i < 8; ++i) step += (i ? "/" : "") + std::string("lg/..");
  // The 41 names go as 16 + 16 + 9. The first step creates fid 10 and the later ones walk it onto
  // itself, so a long path costs one fid.
  EXPECT_EQ(recording.take(),
            (Lines{"Twalk 2>10 " + step, "Twalk 10>10 " + step,
                   "Twalk 10>10 lg/../lg/../lg/../lg/../msg", "Topen 10 mode 0",
                   "Tread 10 @0 #100", "Tread 10 @10 #90", "Tclunk 10"}));

  // A later step that fails drops the fid it had walked so far.
  const std::string missing = "/" + path.substr(0, 16 * 3) + "missing";
  // The prefix is 48 characters, eight times "lg/../", or 16 names; "missing" is the 17th and
  // falls into a second walk. By then fid 11 exists, so unlike a failed first walk this one needs
  // a Tclunk. exists() answers false and does not throw.
  EXPECT_FALSE(client.exists(missing));
  EXPECT_EQ(vireo::lastError().message(), "path not found");
  EXPECT_EQ(recording.take(), (Lines{"Twalk 1>11 " + step, "Twalk 11>11 missing", "Tclunk 11"}));
}

TEST_F(Sequences, NoRequestExceedsTheConnectionsMessageSize) {
  // As over a socket whose peer negotiated 512 bytes.
  recording.limit = 512;
  {
    vireo::File out(&client, "/lg/dataout", vireo::OpenMode::read());
    std::string into;
    // The count goes in as the number wanted and comes back as the number moved: 1000 is cut to
    // the 501 bytes that fit after an 11-byte header, and the write below to 489 after 23.
    uint16_t count = 1000;
    out.read(into, count);
    EXPECT_EQ(count, 512u - 11u);
    EXPECT_EQ(into.size(), count);

    vireo::File in(&client, "/lg/datain", vireo::OpenMode::write());
    count = 1000;
    in.write(std::string(1000, 'x'), count);
    EXPECT_EQ(count, 512u - 23u);
    EXPECT_EQ(in.tell(), count);
  }
  EXPECT_EQ(recording.take(),
            (Lines{"Twalk 1>10 lg/dataout", "Topen 10 mode 0", "Tread 10 @0 #501",
                   "Twalk 1>11 lg/datain", "Topen 11 mode 1", "Twrite 11 @0 #489", "Tclunk 11",
                   "Tclunk 10"}));

  // These calls need more than one message each and have to split their data to the smaller limit
  // without losing any.
  std::string into;
  EXPECT_EQ(client.readAll("/lg/dataout", into, 2000), 2000);
  EXPECT_EQ(client.writeAll("/lg/datain", std::string(2000, 'y')), 2000u);
  EXPECT_EQ(vireo::Directory(&client, "/util").entries().size(), 16u);
  // A request that cannot be made to fit is not sent.
  EXPECT_THROW(vireo::Fid(&client, std::string(600, 'n')), vireo::Error);
  EXPECT_EQ(vireo::lastError().message(), "message too long");
  // An empty log would let the loop below pass without checking a single request.
  ASSERT_FALSE(recording.log.empty());
  for (const vireotest::Request& r : recording.log) {
    EXPECT_LE(r.size, 512u) << vireotest::describe(r);
  }
}

TEST_F(Sequences, FileReadsAndWritesMoveTheOffsetButWriteAllDoesNot) {
  client.writeAll("str", "abcdefgh");
  // Forgets the preparing writeAll, which used fid 10; that is why the file under test is on 11.
  recording.log.clear();
  vireo::File file(&client, "str", vireo::OpenMode::readWrite());
  std::string into;
  uint16_t count = 4;
  file.read(into, count);
  // read() changes the count, so it is set anew before each call. The data is appended to into,
  // which is why two reads of four bytes give the whole text.
  count = 4;
  file.read(into, count);
  EXPECT_EQ(into, "abcdefgh");
  EXPECT_EQ(file.tell(), 8u);
  // The size is asked of the server, hence the Tstat in the expected lines; tell() and seek() add
  // no request.
  EXPECT_EQ(file.size(), 8u);

  file.seek(2);
  // Both calls start at the offset set by seek() and leave it there, so the second overwrites the
  // first: two Twrites at 2, and tell() still gives 2.
  EXPECT_EQ(file.writeAll("XY"), 2u);
  EXPECT_EQ(file.writeAll("XY"), 2u);
  EXPECT_EQ(file.tell(), 2u);
  EXPECT_EQ(recording.take(),
            (Lines{"Twalk 2>11 str", "Topen 11 mode 2", "Tread 11 @0 #4", "Tread 11 @4 #4",
                   "Tstat 11", "Twrite 11 @2 #2", "Twrite 11 @2 #2"}));
}

}  // namespace

// Replies that a broken or hostile server might send: each must end in a
// clean vireo::Error with a telling text.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "client/tests/test_connections.h"
#include "client/vireo.h"

namespace {

using vireotest::Bytes;
using vireotest::frame;
using vireotest::ScriptedConnection;
using vireotest::TAG;

using Operation = std::function<void(vireo::Client&)>;

// These five issue a single raw request, so one scripted reply settles how the call ends. Fid 10
// was never walked: the scripted connection answers from its list, whatever fid the request names.
void clunk(vireo::Client& c) { c.clunk(10); }
void stat(vireo::Client& c) { c.stat(10); }
// The count of 10 is the bound that the Rread cases play against: a reply of 11 bytes must be
// refused although its own count and data agree.
void read10(vireo::Client& c) {
  std::string into;
  uint16_t count = 10;
  c.read(10, into, count, 0);
}
// Sends three bytes, so an Rwrite that claims four is the smallest lie about how much was written.
void write3(vireo::Client& c) {
  uint16_t count = 3;
  c.write(10, std::string("abc"), count, 0);
}
// Walks one name from fid 2. A reply may then carry at most one qid: two are corrupt, while none
// is a well-formed answer that means the name was not found.
void walk1(vireo::Client& c) { c.walk(2, 10, {"x"}); }

// The count is passed apart from the data so that the two can disagree, as in rread(5, "abc"),
// where the message ends two bytes before its count does.
std::string rread(uint32_t count, const std::string& data) {
  return frame(styx::Rread, TAG, Bytes().u32(count).raw(data).str());
}

// Puts the outer length, nstat, before the entry. The entry has a size field of its own in its
// first two bytes, so a case can spoil either length and leave the other right.
std::string rstat(const std::string& stat) {
  return frame(styx::Rstat, TAG, Bytes().u16(static_cast<uint32_t>(stat.size())).raw(stat).str());
}

// Overwrites the entry's leading size, low byte first: 0x0123 becomes the bytes 0x23, 0x01. The
// field does not count its own two bytes, so a true value is entry.size() - 2. The entry must hold
// at least two bytes and the size must fit in 16 bits. The copy is changed, not the caller's
// string.
std::string withSizeField(std::string entry, uint32_t size) {
  entry[0] = static_cast<char>(size & 0xFF);
  entry[1] = static_cast<char>(size >> 8);
  return entry;
}

// One broken reply, the operation that meets it and the exact text of the error it must raise;
// what only labels a failure.
struct HostileCase {
  const char* what;
  Operation operation;
  std::string reply;
  const char* text;
};

// Sizes 0 to 3 cannot even cover the four-byte size field and give "bad message size". Sizes 4 to
// 6 cover it but not the type and tag that complete the seven-byte header, so they are corrupt. A
// size of 20 over seven bytes present is a reply still awaited, hence "no reply", yet 0x10007 is
// refused for the size itself, although its bytes are lacking too.
std::vector<HostileCase> hostileCases() {
  // A well-formed entry that the stat cases bend. With its own length as size field it claims two
  // bytes more than nstat holds. Cut by three bytes and given size() - 5, both lengths agree again
  // and only the last text runs over, so the error is "bad message" from decoding the entry, not
  // "message corrupt".
  const std::string file = vireotest::entry("file", 0644, 7);
  // Flawless in itself and with the right tag; as an answer to a Tstat it must still fail, since
  // the type has to match the request too.
  const std::string rclunk = frame(styx::Rclunk, TAG, "");
  // Texts with a zero inside are built with an explicit length, because a std::string made from
  // the bare literal would stop at the zero. The last two cases are valid Rerrors: their text
  // becomes the error's message unchanged, and an empty one still throws.
  return {
      // The size field.
      {"size 0", clunk, Bytes().u32(0).str(), "bad message size"},
      {"size 1", clunk, Bytes().u32(1).str(), "bad message size"},
      {"size 2", clunk, Bytes().u32(2).str(), "bad message size"},
      {"size 3", clunk, Bytes().u32(3).raw("xyz").str(), "bad message size"},
      {"size 4", clunk, Bytes().u32(4).str(), "message corrupt"},
      {"size 5", clunk, Bytes().u32(5).u8(styx::Rclunk).str(), "message corrupt"},
      {"size 6", clunk, Bytes().u32(6).u8(styx::Rclunk).u8(1).str(), "message corrupt"},
      {"size above the bytes", clunk, Bytes().u32(20).u8(styx::Rclunk).u16(1).str(), "no reply"},
      {"size above any message", clunk, Bytes().u32(0x10007).u8(styx::Rclunk).u16(1).str(),
       "message corrupt"},
      {"no bytes", clunk, "", "no reply"},
      {"half a size field", clunk, "\x07", "no reply"},
      {"trailing byte inside the size", clunk,
       Bytes().u32(8).u8(styx::Rclunk).u16(1).u8(0).str(), "message corrupt"},
      // Tag and type.
      {"wrong tag", clunk, frame(styx::Rclunk, 2, ""), "message corrupt"},
      {"no tag", clunk, frame(styx::Rclunk, styx::NOTAG, ""), "message corrupt"},
      {"reply to another request", stat, rclunk, "message corrupt"},
      {"request echoed", clunk, frame(styx::Tclunk, TAG, Bytes().u32(10).str()), "message corrupt"},
      {"unknown type", clunk, frame(200, TAG, ""), "message corrupt"},
      {"Rerror with a wrong tag", clunk, frame(styx::Rerror, 9, Bytes().text("boom").str()),
       "message corrupt"},
      // Counts.
      {"Rread above the count asked", read10, rread(11, std::string(11, 'x')), "message corrupt"},
      {"Rread count 0xFFFFFFFF", read10, rread(0xFFFFFFFFu, "abc"), "message corrupt"},
      {"Rread short of its count", read10, rread(5, "abc"), "message corrupt"},
      {"Rwrite above the count sent", write3, frame(styx::Rwrite, TAG, Bytes().u32(4).str()),
       "message corrupt"},
      {"Rwrite count 0xFFFFFFFF", write3, frame(styx::Rwrite, TAG, Bytes().u32(0xFFFFFFFFu).str()),
       "message corrupt"},
      {"Rwalk above the names sent", walk1,
       frame(styx::Rwalk, TAG, Bytes().u16(2).qid(0, 1).qid(0, 2).str()), "message corrupt"},
      {"Rwalk nwqid 0xFFFF", walk1, frame(styx::Rwalk, TAG, Bytes().u16(0xFFFF).str()),
       "message corrupt"},
      {"Rwalk missing its qid", walk1, frame(styx::Rwalk, TAG, Bytes().u16(1).str()),
       "message corrupt"},
      {"Rwalk stopped short", walk1, frame(styx::Rwalk, TAG, Bytes().u16(0).str()),
       "path not found"},
      // Stat entries.
      {"Rstat nstat beyond the message", stat,
       frame(styx::Rstat, TAG, Bytes().u16(static_cast<uint32_t>(file.size() + 30)).raw(file).str()),
       "message corrupt"},
      {"Rstat entry size beyond nstat", stat,
       rstat(withSizeField(file, static_cast<uint32_t>(file.size()))), "message corrupt"},
      {"Rstat entry size 0xFFFF", stat, rstat(withSizeField(file, 0xFFFF)), "message corrupt"},
      {"Rstat texts overrun the entry", stat,
       rstat(withSizeField(file.substr(0, file.size() - 3),
                           static_cast<uint32_t>(file.size() - 5))),
       "bad message"},
      {"Rstat empty", stat, rstat(""), "message corrupt"},
      {"Rstat of one byte", stat, rstat("\x01"), "message corrupt"},
      // Error texts.
      {"Rerror text beyond the message", clunk,
       frame(styx::Rerror, TAG, Bytes().u16(50).raw("boom").str()), "message corrupt"},
      {"Rerror text holding a zero", clunk,
       frame(styx::Rerror, TAG, Bytes().text(std::string("bo\0om", 5)).str()), "message corrupt"},
      {"Rerror to a read", read10, frame(styx::Rerror, TAG, Bytes().text("i/o error").str()),
       "i/o error"},
      {"Rerror empty", clunk, frame(styx::Rerror, TAG, Bytes().text("").str()), ""},
  };
}

TEST(HostileReplies, EachEndsInACleanError) {
  // Each case gets a new connection and client, so a stream spoiled by one reply cannot affect the
  // next case.
  for (const HostileCase& c : hostileCases()) {
    ScriptedConnection connection;
    // Must come before the client is made, because the constructor sends its attach and clone at
    // once and takes their replies from the script.
    vireotest::scriptAttach(connection);
    vireo::Client client(&connection);
    // Queued once the attach replies are used up, so this is the reply the operation receives.
    // Nothing follows it: an operation that tried to read on would end in "no reply" instead of
    // the expected text.
    connection.script.push_back(c.reply);
    try {
      c.operation(client);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const vireo::Error& e) {
      EXPECT_EQ(e.message(), c.text) << c.what;
      EXPECT_EQ(e.code(), -1) << c.what;
      // The failure is reported twice, by the exception and by lastError(), and the two must
      // agree.
      EXPECT_EQ(vireo::lastError().message(), c.text) << c.what;
    }
  }
}

// Attaching takes two exchanges, Tattach and the walk that clones fid 1. Whichever fails, the
// constructor throws CannotConnectError with the cause after "cannot connect: ". The clone sends
// no names, so a reply with even one qid has one too many.
TEST(HostileReplies, AnyFailureToAttachIsCannotConnect) {
  const struct {
    const char* what;
    std::vector<std::string> script;
    const char* text;
  } cases[] = {
      {"silence", {}, "cannot connect: no reply"},
      {"Rerror to the attach",
       {frame(styx::Rerror, TAG, Bytes().text("go away").str())},
       "cannot connect: go away"},
      {"clone refused",
       {frame(styx::Rattach, TAG, Bytes().qid(styx::QTDIR, 0).str()),
        frame(styx::Rerror, TAG, Bytes().text("no").str())},
       "cannot connect: no"},
      {"clone answered with a qid",
       {frame(styx::Rattach, TAG, Bytes().qid(styx::QTDIR, 0).str()),
        frame(styx::Rwalk, TAG, Bytes().u16(1).qid(0, 1).str())},
       "cannot connect: message corrupt"},
  };
  for (const auto& c : cases) {
    ScriptedConnection connection;
    connection.script.assign(c.script.begin(), c.script.end());
    // Only CannotConnectError is caught; a plain vireo::Error would escape and fail the test.
    try {
      vireo::Client client(&connection);
      ADD_FAILURE() << c.what << ": attached";
    } catch (const vireo::CannotConnectError& e) {
      EXPECT_EQ(e.message(), c.text) << c.what;
    }
  }
}

// Nothing is scripted beyond the attach, so a request that did go out would find no reply and show
// the wrong text. The name of 65535 bytes fits its 16-bit length, but not a message that also
// needs a header; 17 names are one above the protocol's limit of 16 for a walk.
TEST(HostileReplies, RequestsTheCodecRefusesAreNotSent) {
  ScriptedConnection connection;
  vireotest::scriptAttach(connection);
  vireo::Client client(&connection);
  // Taken after the attach, whose requests are in the log already.
  const size_t sent = connection.log.size();

  const struct {
    const char* what;
    Operation operation;
    const char* text;
  } cases[] = {
      {"name beyond one message",
       [](vireo::Client& c) { c.walk(2, 10, {std::string(65535, 'x')}); }, "message too long"},
      {"walk of 17 names", [](vireo::Client& c) { c.walk(2, 10, std::vector<std::string>(17, "a")); },
       "message too long"},
      {"name holding a zero",
       [](vireo::Client& c) { c.walk(2, 10, {std::string("m\0sg", 4)}); }, "bad path"},
      {"path holding a zero",
       [](vireo::Client& c) {
         std::string into;
         c.readAll(std::string("/m\0sg", 5), into, 10);
       },
       "bad path"},
  };
  for (const auto& c : cases) {
    try {
      c.operation(client);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const vireo::Error& e) {
      EXPECT_EQ(e.message(), c.text) << c.what;
    }
  }
  // One check after the loop covers all the cases, as they share the client and its connection.
  EXPECT_EQ(connection.log.size(), sent);
}

TEST(HostileReplies, SetcwdRecoversAWorkingDirectoryTheServerDropped) {
  ScriptedConnection connection;
  vireotest::scriptAttach(connection);
  vireo::Client client(&connection);
  // One qid, for the one name in "/d"; a different count would end the walk before the step under
  // test.
  const std::string rwalk = frame(styx::Rwalk, TAG, Bytes().u16(1).qid(styx::QTDIR, 5).str());
  // The DMDIR bit is what lets setcwd go on to release fid 2 and move it.
  const std::string rdir = rstat(vireotest::entry("d", styx::DMDIR | 0555, 0));
  const std::string rclunk = frame(styx::Rclunk, TAG, "");
  const std::string refused = frame(styx::Rerror, TAG, Bytes().text("refused").str());
  // The move onto fid 2 and the way back are both refused: the server no
  // longer knows fid 2.
  connection.script = {rwalk, rdir, rclunk, refused, refused, rclunk};
  EXPECT_THROW(client.setcwd("/d"), vireo::Error);
  // The last exchange, the Tclunk of the walked fid, succeeds, and that must not wipe the error
  // that stopped the move.
  EXPECT_EQ(vireo::lastError().message(), "refused");
  EXPECT_EQ(client.cwd(), "/");

  // The next change must not stop at releasing the fid that is gone.
  connection.log.clear();
  connection.script = {rwalk, rdir, frame(styx::Rerror, TAG, Bytes().text("unknown fid").str()),
                       frame(styx::Rwalk, TAG, Bytes().u16(0).str()), rclunk};
  client.setcwd("/d");
  EXPECT_EQ(client.cwd(), "/d");
  EXPECT_EQ(vireotest::describe(connection.log),
            (std::vector<std::string>{"Twalk 1>11 d", "Tstat 11", "Tclunk 2", "Twalk 11>2",
                                      "Tclunk 11"}));
}

// Scripts the replies to listing dir: the walk, stat and clunk of the test,
// then the walk, open, the reads of the given pieces, the end and the clunk.
void scriptListing(ScriptedConnection& connection, const std::string& listing, size_t piece) {
  auto& s = connection.script;
  // Serves both walks, so dir must be a path of one name.
  const std::string rwalk = frame(styx::Rwalk, TAG, Bytes().u16(1).qid(styx::QTDIR, 5).str());
  s.push_back(rwalk);
  s.push_back(rstat(vireotest::entry("dir", styx::DMDIR | 0555, 0)));
  s.push_back(frame(styx::Rclunk, TAG, ""));
  s.push_back(rwalk);
  // An iounit of 0 states no limit of the server's own, which leaves the read size to the client.
  s.push_back(frame(styx::Ropen, TAG, Bytes().qid(styx::QTDIR, 5).u32(0).str()));
  // The last piece may be shorter, and its count is taken from what substr gave. A piece of 0
  // would loop for ever, and one larger than the client asks for would be refused as corrupt.
  for (size_t at = 0; at < listing.size(); at += piece) {
    const std::string part = listing.substr(at, piece);
    s.push_back(rread(static_cast<uint32_t>(part.size()), part));
  }
  // An empty Rread is how a directory ends; the client reads until it gets one.
  s.push_back(rread(0, ""));
  s.push_back(frame(styx::Rclunk, TAG, ""));
}

TEST(Listings, LongerThanOneMessageDecodeWhole) {
  std::string listing;
  std::vector<std::string> names;
  for (int i = 0; i < 1200; ++i) {
    char name[80];
    std::snprintf(name, sizeof name, "entry-%04d-%s", i, std::string(50, 'n').c_str());
    names.push_back(name);
    // The index doubles as the file size, so a lost, repeated or misplaced entry shows in the size
    // as well as in the name.
    listing += vireotest::entry(name, 0644, static_cast<uint32_t>(i));
  }
  // Guards the premise: more than two messages' worth of bytes takes at least three pieces, so
  // there are joins to get wrong.
  ASSERT_GT(listing.size(), 2u * 65535u);

  ScriptedConnection connection;
  vireotest::scriptAttach(connection);
  vireo::Client client(&connection);
  // Pieces that split entries, as a server that packs bytes, not entries, would.
  scriptListing(connection, listing, 65524);
  vireo::Directory directory(&client, "/dir");
  ASSERT_EQ(directory.entries().size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(directory.entries()[i].name(), names[i]);
    EXPECT_EQ(directory.entries()[i].size(), i);
    EXPECT_FALSE(directory.entries()[i].isDirectory());
  }
  EXPECT_EQ(directory.path(), "/dir");
}

TEST(Listings, EndingInsideAnEntryIsBadMessage) {
  const std::string listing = vireotest::entry("a", 0644, 1) + vireotest::entry("bb", 0644, 2);
  ScriptedConnection connection;
  vireotest::scriptAttach(connection);
  vireo::Client client(&connection);
  // Only the last byte is missing, so "a" decodes and "bb" does not. 65524 is the 65535-byte
  // message less the 11 bytes of an Rread before its data.
  scriptListing(connection, listing.substr(0, listing.size() - 1), 65524);
  try {
    vireo::Directory directory(&client, "/dir");
    ADD_FAILURE() << "listed";
  } catch (const vireo::Error& e) {
    EXPECT_EQ(e.message(), "bad message");
  }
  // The opened handle was clunked on the way out.
  EXPECT_EQ(connection.log.back().type, styx::Tclunk);
}

TEST(Listings, AnEntryThatDoesNotDecodeFailsOnceTheDirectoryIsRead) {
  // The bad entry comes in the first read; the listing is still read to its
  // end and let go before the error, as when it was decoded all at the end.
  const std::string listing = vireotest::entry("a/b", 0644, 1) + vireotest::entry("c", 0644, 2);
  ScriptedConnection connection;
  vireotest::scriptAttach(connection);
  vireo::Client client(&connection);
  // Half the length plus one byte splits the listing into exactly two pieces; with the empty read
  // that ends it, three Treads are due.
  scriptListing(connection, listing, listing.size() / 2 + 1);
  EXPECT_THROW(vireo::Directory(&client, "/dir"), vireo::Error);
  size_t reads = 0;
  for (const auto& m : connection.log) reads += m.type == styx::Tread;
  EXPECT_EQ(reads, 3u);
  EXPECT_EQ(connection.log.back().type, styx::Tclunk);
  // Every scripted reply was used, so the listing was not cut short at the bad entry.
  EXPECT_TRUE(connection.script.empty());
}

TEST(Listings, DirentParseTakesOneEntryFromTheFront) {
  std::string bytes = vireotest::entry("first", styx::DMDIR | 0555, 0) +
                      vireotest::entry("second", 0444, 12);
  vireo::Dirent d;
  // parse removes the entry it decodes from the front of bytes and returns its length: 67 bytes
  // for everything but the name, and five for "first". The next call therefore starts at "second".
  const uint16_t used = d.parse(bytes);
  EXPECT_EQ(used, 67u + 5u);
  EXPECT_EQ(d.name(), "first");
  EXPECT_TRUE(d.isDirectory());
  d.parse(bytes);
  EXPECT_EQ(d.name(), "second");
  EXPECT_EQ(d.mode(), 0444u);
  EXPECT_EQ(d.size(), 12u);
  EXPECT_TRUE(bytes.empty());
  EXPECT_THROW(d.parse(bytes), vireo::Error);
  EXPECT_EQ(vireo::lastError().message(), "bad message");
}

}  // namespace

// The client against a 9P2000 server over TCP that serves large files, real
// owners and faults: each case gives the right data or a clean error within
// the time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "client/vireo.h"
#include "transport/socket_connection.h"
#include "transport/tests/hostile_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using hostile::byteAt;
using hostile::Tree;

// The first offset that needs more than 32 bits: cut to 32 bits it becomes 0, so a client that
// narrows an offset anywhere reads or writes at the start of the file instead.
constexpr uint64_t FOURGIB = uint64_t{1} << 32;
constexpr int TIMEOUT_MS = 2000;

// Computes the content from the absolute offset, so data past 4 GiB is checked without a file of
// that size being held anywhere.
std::string expected(uint64_t offset, size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = byteAt(offset + i);
  return bytes;
}

// Turns a thrown vireo::Error into its text, so a case can hand it back as its result. The text
// for no error is not empty, so a case that expects a message fails when nothing was thrown.
// Exceptions of other types pass through.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const vireo::Error& e) {
    return e.message();
  }
  return "(no error)";
}

// The last byte is at 4 GiB + 99, which leaves room for reads that cross the border and reads that
// meet the end.
Tree bigFile() {
  Tree t;
  t.length = FOURGIB + 100;
  return t;
}

// One row of the table. The test builds a server from tree, connects to it and passes both to run,
// so a lambda needs no set-up beyond its client.
struct Case {
  const char* what;
  Tree tree;
  // Runs against a connection to the served tree; returns the error text,
  // or "" when every result was right.
  std::function<std::string(SocketConnection&, hostile::Server&)> run;
  // An empty text demands an empty result. Any other text only has to occur somewhere in the
  // result, so it may be a part of a longer message.
  const char* outcome;
};

std::string check(bool ok, const std::string& why) { return ok ? "" : why; }

std::vector<Case> cases() {
  std::vector<Case> all;
  all.push_back({"reads just below and above 4 GiB", bigFile(),
                 [](SocketConnection& c, hostile::Server&) {
                   vireo::Client client(&c);
                   vireo::File file(&client, "file", vireo::OpenMode::read());
                   // Ten bytes from 4 GiB - 5 are five below the border and five above it, the
                   // second read starts right on it, and the third ends exactly at the file's
                   // length of 4 GiB + 100.
                   for (uint64_t at : {FOURGIB - 5, FOURGIB, FOURGIB + 90}) {
                     std::string got;
                     file.readAll(got, 10, at);
                     if (got != expected(at, 10)) return "wrong bytes at " + std::to_string(at);
                   }
                   // The lambda's return type is deduced, so each return has to be a std::string:
                   // a plain "" beside the text above would not compile.
                   return std::string();
                 },
                 ""});
  all.push_back({"reads to the end past 4 GiB", bigFile(),
                 [](SocketConnection& c, hostile::Server&) {
                   vireo::Client client(&c);
                   vireo::File file(&client, "file", vireo::OpenMode::read());
                   std::string got;
                   // Asks for 1000 bytes where only 50 are left: the length is 4 GiB + 100 and the
                   // read starts at 4 GiB + 50. The count must be what was there, not what was
                   // asked.
                   const int64_t n = file.readAll(got, 1000, FOURGIB + 50);
                   return check(n == 50 && got == expected(FOURGIB + 50, 50) && file.eof(),
                                "read " + std::to_string(n));
                 },
                 ""});
  all.push_back({"writes past 4 GiB go to their offset", bigFile(),
                 [](SocketConnection& c, hostile::Server& s) {
                   vireo::Client client(&c);
                   vireo::File file(&client, "file", vireo::OpenMode::write());
                   // Puts three bytes below the border and the other 19997 from it on, so the
                   // offset has to carry into the upper 32 bits on the way.
                   file.seek(FOURGIB - 3);
                   const std::string data(20000, 'w');
                   if (file.writeAll(data) != data.size()) return std::string("short");
                   // Follows the writes as the server recorded them. The client may split the data
                   // as it likes, but each piece must start where the one before ended, so a gap,
                   // an overlap or a changed order shows as a wrong offset.
                   uint64_t at = FOURGIB - 3;
                   for (const hostile::Write& w : s.writes()) {
                     if (w.offset != at) return "write at " + std::to_string(w.offset);
                     at += w.data.size();
                   }
                   // The loop alone would accept a missing tail, or no writes at all; the end
                   // position shows that all 20000 bytes arrived.
                   return check(at == FOURGIB - 3 + data.size(), "wrote to " + std::to_string(at));
                 },
                 ""});
  Tree fiveGiB;
  // Cut to 32 bits, 5 GiB would read as 1 GiB, a believable size, so the compare has to be with
  // the exact number.
  fiveGiB.length = 5 * (uint64_t{1} << 30);
  fiveGiB.uid = "alice";
  fiveGiB.gid = "lab";
  all.push_back({"stat and listing keep 64-bit sizes and owners", fiveGiB,
                 [](SocketConnection& c, hostile::Server&) {
                   vireo::Client client(&c);
                   vireo::Fid fid(&client, "file");
                   const vireo::Dirent stat = fid.stat();
                   vireo::Directory listing(&client, "/");
                   const vireo::Dirent& listed = listing.entries().at(0);
                   // The same file is described once by stat and once by the directory listing,
                   // and both must agree with the tree in each field.
                   for (const vireo::Dirent* d : {&stat, &listed}) {
                     if (d->size() != 5 * (uint64_t{1} << 30) || d->uid() != "alice" ||
                         d->gid() != "lab" || d->mtime() != 1700000000u) {
                       return "entry " + d->name() + " " + std::to_string(d->size()) + " " +
                              d->uid();
                     }
                   }
                   return std::string();
                 },
                 ""});
  Tree twice;
  twice.answerReadsTwice = true;
  all.push_back({"a reply sent twice is stale, then not connected", twice,
                 [](SocketConnection& c, hostile::Server&) {
                   vireo::Client client(&c);
                   std::string got;
                   // The first error comes from the read whose reply was doubled. Both texts are
                   // joined, so the outcome fixes their order as well.
                   const std::string first =
                       errorOf([&] { client.readAll("file", got, 1000); });
                   // After the bad reply the client must not go on as if the session were whole.
                   // If cwd throws, stat is not reached; one of them has to report the lost
                   // connection.
                   const std::string then = errorOf([&] { client.cwd(); client.stat(1); });
                   return first + ", then " + then;
                 },
                 "message corrupt, then not connected"});
  Tree endless;
  endless.endlessListing = true;
  all.push_back({"a listing without end stops at its limit", endless,
                 [](SocketConnection& c, hostile::Server&) {
                   vireo::Client client(&c);
                   // The constructor fetches the whole listing, so it is where the limit has to
                   // stop an endless one; no Directory object is left behind.
                   return errorOf([&] { vireo::Directory d(&client, "/"); });
                 },
                 "directory listing longer than 16 MiB"});
  for (const char* bad : {"", ".", "..", "a/b", "/"}) {
    Tree t;
    // A valid name comes first, so the listing is refused for its second entry even though the
    // first was fine. A name that is empty, a dot name or has a slash in it could lead a joined
    // path to another place.
    t.names = {"good", bad};
    all.push_back({"a listed name that is not one element",
                   t,
                   [](SocketConnection& c, hostile::Server&) {
                     vireo::Client client(&c);
                     return errorOf([&] { vireo::Directory d(&client, "/"); });
                   },
                   "directory entry with an invalid name"});
  }
  Tree longName;
  // The long name stands first, so the short entry behind it is found only if the long one was
  // measured correctly.
  longName.names = {std::string(600, 'n'), "file"};
  all.push_back({"a 600-byte name is listed", longName,
                 [](SocketConnection& c, hostile::Server&) {
                   vireo::Client client(&c);
                   vireo::Directory d(&client, "/");
                   return check(d.entries().size() == 2 &&
                                    d.entries()[0].name() == std::string(600, 'n'),
                                "listed " + std::to_string(d.entries().size()));
                 },
                 ""});
  Tree refused;
  refused.refuseAttach = "permission denied: no such user";
  all.push_back({"a refused attach says why", refused,
                 [](SocketConnection& c, hostile::Server&) {
                   // The connection is already made here, as agreeing on the version is its
                   // constructor's work; it is the client's constructor that attaches and so meets
                   // the refusal.
                   return errorOf([&] { vireo::Client client(&c); });
                 },
                 "cannot connect: permission denied: no such user"});
  all.push_back({"two clients on one connection keep apart", Tree{},
                 [](SocketConnection& c, hostile::Server& s) {
                   vireo::Client first(&c);
                   vireo::Client second(&c);
                   // One path is relative and the other absolute. Both clients start at the root,
                   // so both name the same file.
                   first.writeAll("file", "one");
                   second.writeAll("/file", "two");
                   vireo::Directory a(&first);
                   vireo::Directory b(&second, "/");
                   const std::vector<hostile::Write> w = s.writes();
                   const std::vector<uint32_t> roots = s.attached();
                   // The session began with Tversion; every later request had a
                   // tag of its own, counting up.
                   const auto requests = s.requests();
                   if (requests.empty() || requests[0].first != styx::Tversion ||
                       requests[0].second != styx::NOTAG) {
                     return std::string("no Tversion first");
                   }
                   // Both clients draw tags from one count on the connection. With a count for
                   // each client, a number would come up twice and the index would no longer
                   // match.
                   for (size_t i = 1; i < requests.size(); ++i) {
                     if (requests[i].second != i) return "tag " + std::to_string(i);
                   }
                   // The attached root fids are 1 and 10: the second client must not reuse the
                   // first one's fid, because both share one session on the server.
                   return check(roots == std::vector<uint32_t>{1, 10} && w.size() == 2 &&
                                    w[0].data == "one" && w[1].data == "two" &&
                                    a.entries().size() == 1 && b.entries().size() == 1,
                                "attached " + std::to_string(roots.size()) + " wrote " +
                                    std::to_string(w.size()));
                 },
                 ""});
  return all;
}

TEST(HostileServer, EachCaseGivesTheRightDataOrACleanError) {
  for (const Case& c : cases()) {
    // Each case has a server of its own, so recorded requests and writes start empty. It is
    // declared before the connection and so outlives it.
    hostile::Server server(c.tree);
    const auto started = Clock::now();
    std::string outcome;
    try {
      SocketConnection connection(server.address(), TIMEOUT_MS);
      outcome = c.run(connection, server);
    } catch (const vireo::Error& e) {
      // Reached when connecting fails or a case lets an error out. The prefix makes the result
      // non-empty, so a case that expects success fails with the message shown.
      outcome = "thrown: " + e.message();
    }
    // Searching for an empty text succeeds in every string, so success needs an exact compare of
    // its own.
    if (std::string(c.outcome).empty()) {
      EXPECT_EQ(outcome, "") << c.what;
    } else {
      EXPECT_NE(outcome.find(c.outcome), std::string::npos) << c.what << ": " << outcome;
    }
    // Ten times the time-out of 2 s, so a case may wait through more than one and still pass.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(20)) << c.what;
  }
}

TEST(HostileServer, AnotherDialectIsNamed) {
  // The trees differ from the default in one field each, set by a lambda called on the spot. No
  // client is needed, since the connection's constructor negotiates the version.
  const struct {
    Tree tree;
    const char* text;
  } cases[] = {
      {[] { Tree t; t.lerror = true; return t; }(), "speaks 9P2000.L, not 9P2000"},
      {[] { Tree t; t.version = "9P2000.L"; return t; }(), "speaks version \"9P2000.L\""},
      {[] { Tree t; t.version = "unknown"; return t; }(), "does not speak 9P2000"},
  };
  for (const auto& c : cases) {
    hostile::Server server(c.tree);
    const std::string message =
        errorOf([&] { SocketConnection connection(server.address(), TIMEOUT_MS); });
    EXPECT_NE(message.find(c.text), std::string::npos) << message;
    // The address must be in the message too, so a user with several servers can tell which one
    // answered.
    EXPECT_NE(message.find(server.address()), std::string::npos) << message;
  }
}

}  // namespace

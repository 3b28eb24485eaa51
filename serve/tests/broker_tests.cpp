// The broker between many downstream sessions and one device: the test
// device served over a Unix socket upstream, the broker served on another.
// Raw peers check what reaches which session; library clients check that
// ordinary use works through it. Every wait is bounded.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/vireo.h"
#include "serve/broker/broker.h"
#include "server/orlop.h"
#include "server/testdevice/testdevice.h"
#include "transport/socket_connection.h"
#include "transport/tests/socket_test_support.h"

namespace {

using namespace sockettest;
using namespace std::chrono_literals;
using styx::StyxMessage;

// Waits up to five seconds for the condition.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the final sleep, so a condition that came true during those 10 ms still
  // counts as met.
  return condition();
}

// The directory is removed with rmdir, which takes an empty directory and no other, so whatever a
// test places in it has to be gone before this object is.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/wicket-broker-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~ScratchDir() { ::rmdir(path_.c_str()); }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The test device the first time; after that a device with only "msg",
// as if the board came back with other firmware.
class ShrinkingDevice : public DeviceSource {
 public:
  bool build(orlop::StyxServer& server, orlop::ReplySink sink, void* context) override {
    // The count belongs to the object, not to a server. Brokered passes the same object to the
    // upstream it starts later, so the count goes on over the restart: build 0 gives the full
    // tree, builds 1, 2 and on give "msg" alone.
    if (builds_++ == 0) return orlop::buildTestDevice(server, sink, context) != nullptr;
    if (orlop::serverInit(&server, nullptr, sink, context) != 0) return false;
    if (orlop::createTextFile(&server, nullptr, "msg", "orlop test") == nullptr) {
      orlop::serverRelease(&server);
      return false;
    }
    return true;
  }

 private:
  std::atomic<int> builds_{0};
};

// "msg", and "wait", whose reads the device holds unanswered: a request
// that stays in flight for as long as a test needs it to.
int holdEveryRead(orlop::StyxFid* fid, uint16_t, uint32_t) {
  // The ticket is dropped on return, so this device has no means of answering the read later. The
  // request stays pending until something else ends it, such as its session closing.
  uint32_t ticket = 0;
  return orlop::holdRead(fid, &ticket, nullptr, nullptr);
}

const orlop::NodeHandlers HOLDING = {holdEveryRead, nullptr, nullptr, nullptr, nullptr, nullptr};

// For tests that need a request to be in flight for certain. On the test device a read may be
// answered before the next message is looked at, which would leave such a test to chance.
class HoldingDevice : public DeviceSource {
 public:
  bool build(orlop::StyxServer& server, orlop::ReplySink sink, void* context) override {
    if (orlop::serverInit(&server, nullptr, sink, context) != 0) return false;
    if (orlop::createTextFile(&server, nullptr, "msg", "orlop test") == nullptr ||
        orlop::createNode(&server, nullptr, false, "wait", &HOLDING, nullptr) == nullptr) {
      orlop::serverRelease(&server);
      return false;
    }
    return true;
  }
};

// The test device upstream, a broker on it and the broker served on a
// loopback port.
class Brokered {
 public:
  explicit Brokered(broker::BrokerOptions options = {},
                    std::shared_ptr<DeviceSource> device = nullptr)
      : upstreamPath_(scratch_.file("device.sock")), device_(std::move(device)) {
    // The upstream has to listen before the broker is made: a Broker connects as it is constructed
    // and throws when nothing answers, as ADeviceThatIsNotThereIsAnErrorAtStart checks.
    startUpstream();
    // The connection function captures a copy of the path, not this object, because the broker
    // calls it again whenever it reconnects.
    const std::string path = upstreamPath_;
    broker_ = std::make_shared<broker::Broker>(
        [path] { return std::unique_ptr<vireo::Connection>(new SocketConnection(path, 5000)); },
        options);
    SocketServerOptions served = ServedDevice::loopback();
    served.broker = broker_;
    served.traceFd = -1;
    downstream_.reset(new ServedDevice(served));
  }
  // The served side goes first, so no session is being served while the rest comes down. The
  // members then follow in reverse order: broker, upstream, and last the scratch directory that
  // held the socket.
  ~Brokered() { downstream_.reset(); }

  // Listens on the same path with the same device object as before, which is how the broker finds
  // the device again. When restarting, call stopUpstream() first: reset() builds the new server
  // before it destroys the old one, and the two would want one path.
  void startUpstream() {
    SocketServerOptions o;
    o.address = upstreamPath_;
    o.traceFd = -1;
    o.device = device_;
    upstream_.reset(new ServedDevice(o));
  }
  void stopUpstream() { upstream_.reset(); }

  const std::string& address() const { return downstream_->address(); }
  broker::Broker& broker() { return *broker_; }

 private:
  ScratchDir scratch_;
  std::string upstreamPath_;
  std::shared_ptr<DeviceSource> device_;
  std::unique_ptr<ServedDevice> upstream_;
  std::shared_ptr<broker::Broker> broker_;
  std::unique_ptr<ServedDevice> downstream_;
};

StyxMessage request(uint8_t type, uint16_t tag, uint32_t fid) {
  StyxMessage m;
  m.type = type;
  m.tag = tag;
  m.fid = fid;
  return m;
}

StyxMessage openOf(uint16_t tag, uint32_t fid, uint8_t mode) {
  StyxMessage m = request(styx::Topen, tag, fid);
  m.mode = mode;
  return m;
}

StyxMessage readOf(uint16_t tag, uint32_t fid, uint32_t count) {
  StyxMessage m = request(styx::Tread, tag, fid);
  m.count = count;
  return m;
}

// A Tflush has no fid, so the 0 is a filler; what it names is the tag of the request to give up.
StyxMessage flushOf(uint16_t tag, uint16_t oldtag) {
  StyxMessage m = request(styx::Tflush, tag, 0);
  m.oldtag = oldtag;
  return m;
}

// A raw peer with its session begun and fid 1 attached.
struct Peer {
  // EXPECT and not ASSERT throughout, since a failing ASSERT returns from its function and cannot
  // be used in a constructor. The attached fid 1 counts towards the fid totals and limits that the
  // tests check.
  explicit Peer(const std::string& address) : raw(address) {
    StyxMessage m;
    EXPECT_TRUE(raw.transact(version(65535), m, keep));
    EXPECT_EQ(m.type, styx::Rversion);
    EXPECT_TRUE(raw.transact(attach(1), m, keep));
    EXPECT_EQ(m.type, styx::Rattach);
  }
  // The reply to the request, unpacked (texts point into keep).
  StyxMessage ask(const StyxMessage& r) {
    StyxMessage m;
    EXPECT_TRUE(raw.transact(r, m, keep)) << "no reply";
    return m;
  }
  // Any other reply gives "(no error)", so a comparison with an expected text fails with something
  // readable. The text is copied into the returned string and outlives the next ask().
  std::string error(const StyxMessage& r) {
    StyxMessage m = ask(r);
    return m.type == styx::Rerror ? m.ename : "(no error)";
  }
  RawPeer raw;
  // Holds the bytes of one reply. The next ask() uses it again, so texts and data of an earlier
  // reply have to be read before then.
  std::string keep;
};

std::string readMsg(vireo::Client& client) {
  std::string into;
  client.readAll("msg", into, 100);
  return into;
}

TEST(Broker, SessionsShareTheDeviceEachWithItsOwnFidsAndTags) {
  Brokered b;
  // Both use fid 1 and tag 1: the broker keeps them apart.
  Peer first(b.address()), second(b.address());
  // Both sessions name their new fid 7 but walk to different files. With a shared fid table the
  // second walk would be refused, or the read below would return the contents of "str".
  ASSERT_EQ(first.ask(walk(1, 7, "msg")).type, styx::Rwalk);
  ASSERT_EQ(second.ask(walk(1, 7, "str")).type, styx::Rwalk);
  ASSERT_EQ(first.ask(openOf(2, 7, styx::OREAD)).type, styx::Ropen);
  ASSERT_EQ(second.ask(openOf(2, 7, styx::OREAD)).type, styx::Ropen);
  StyxMessage m = first.ask(readOf(3, 7, 100));
  ASSERT_EQ(m.type, styx::Rread);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data), m.count), "orlop test");
  EXPECT_EQ(first.error(walk(1, 7, "msg")), "fid in use");
  EXPECT_EQ(first.error(request(styx::Tstat, 4, 99)), "Bad file descriptor");
  // NOFID is the reserved "no fid" value, so it may not become a real one, neither through an
  // attach nor as the target of a walk.
  StyxMessage noFid = attach(styx::NOFID);
  noFid.tag = 5;
  EXPECT_EQ(first.error(noFid), "Bad file descriptor");
  EXPECT_EQ(first.error(walk(1, styx::NOFID, "msg")), "Bad file descriptor");

  SocketConnection c1(b.address()), c2(b.address());
  vireo::Client a(&c1), z(&c2);
  EXPECT_EQ(readMsg(a), "orlop test");
  EXPECT_EQ(a.writeAll("str", "shared"), 6u);
  std::string into;
  z.readAll("str", into, 100);
  EXPECT_EQ(into, "shared");  // one device behind both
}

TEST(Broker, VersionIsTheSessionsOwnAndClampedToTheDevices) {
  Brokered b;
  RawPeer raw(b.address());
  StyxMessage m;
  std::string keep;
  ASSERT_TRUE(raw.transact(attach(1), m, keep));
  EXPECT_EQ(m.type, styx::Rerror);  // nothing before Tversion
  // Asks for 1048576 bytes and must be given no more than 65535. Further down, a smaller wish of
  // 4096 is granted as it stands, and a dialect suffix such as ".L" is cut off in the answer.
  ASSERT_TRUE(raw.transact(version(1u << 20), m, keep));
  EXPECT_EQ(m.type, styx::Rversion);
  EXPECT_STREQ(m.version, "9P2000");
  EXPECT_LE(m.msize, 65535u);
  ASSERT_TRUE(raw.transact(version(4096, "9P2000.L"), m, keep));
  EXPECT_STREQ(m.version, "9P2000");
  EXPECT_EQ(m.msize, 4096u);
  ASSERT_TRUE(raw.transact(version(4096, "XP1"), m, keep));
  EXPECT_STREQ(m.version, "unknown");
}

TEST(Broker, ASessionEndingLetsGoOfEveryDeviceFidAndRequest) {
  Brokered b;
  {
    Peer peer(b.address());
    for (uint32_t fid = 10; fid < 20; ++fid) ASSERT_EQ(peer.ask(walk(1, fid, "msg")).type, styx::Rwalk);
    ASSERT_EQ(peer.ask(openOf(1, 10, styx::OREAD)).type, styx::Ropen);
    // Eleven is fid 1 from the Peer's attach and the ten walked to, 10 to 19. Opening fid 10 adds
    // none.
    EXPECT_EQ(b.broker().deviceFidsInUse(), 11u);
    // Requests still in flight as it goes.
    for (uint16_t tag = 2; tag < 12; ++tag) peer.raw.send(pack(readOf(tag, 10, 100)));
  }
  // The server notices the closed socket in its own time, so the counts are polled and not checked
  // once.
  EXPECT_TRUE(eventually([&] {
    return b.broker().deviceFidsInUse() == 0 && b.broker().requestsInFlight() == 0;
  }));
  // A Tversion ends a session as well.
  Peer again(b.address());
  ASSERT_EQ(again.ask(walk(1, 5, "msg")).type, styx::Rwalk);
  EXPECT_EQ(again.ask(version(8192)).type, styx::Rversion);
  // Zero and not one: the new Tversion drops the attached fid 1 along with the walked fid 5.
  EXPECT_TRUE(eventually([&] { return b.broker().deviceFidsInUse() == 0; }));
  EXPECT_EQ(again.error(request(styx::Tstat, 1, 5)), "Bad file descriptor");
}

TEST(Broker, FidsPerSessionAreCapped) {
  broker::BrokerOptions o;
  // The attach takes one of the three, so fids 2 and 3 fill the limit and fid 4 is one too many.
  // An attach to a new fid counts in the same way as a walk.
  o.fidLimit = 3;
  Brokered b(o);
  Peer greedy(b.address()), other(b.address());
  ASSERT_EQ(greedy.ask(walk(1, 2, "msg")).type, styx::Rwalk);
  ASSERT_EQ(greedy.ask(walk(1, 3, "str")).type, styx::Rwalk);
  EXPECT_EQ(greedy.error(walk(1, 4, "inc")), "Too many open files");
  StyxMessage again = attach(5);
  again.tag = 9;
  EXPECT_EQ(greedy.error(again), "Too many open files");
  // Walking in place takes no new fid; the other session has its own.
  EXPECT_EQ(greedy.ask(walk(3, 3, nullptr)).type, styx::Rwalk);
  EXPECT_EQ(other.ask(walk(1, 2, "msg")).type, styx::Rwalk);
  // Clunking fid 2 brings the session from three fids to two, so the walk to fid 4 that was
  // refused above now fits.
  ASSERT_EQ(greedy.ask(request(styx::Tclunk, 1, 2)).type, styx::Rclunk);
  EXPECT_EQ(greedy.ask(walk(1, 4, "inc")).type, styx::Rwalk);
}

TEST(Broker, ReadOnlyRefusesWhatWouldChangeTheDevice) {
  broker::BrokerOptions o;
  o.readOnly = true;
  Brokered b(o);
  Peer peer(b.address());
  ASSERT_EQ(peer.ask(walk(1, 2, "str")).type, styx::Rwalk);
  // Fid 2 has not been opened when this write is sent, yet the expected answer is "permission
  // denied": the read-only rule is applied before the fid's state matters.
  StyxMessage write = request(styx::Twrite, 1, 2);
  write.count = 1;
  write.data = reinterpret_cast<const uint8_t*>("x");
  StyxMessage create = request(styx::Tcreate, 1, 1);
  create.name = "new";
  create.perm = 0644;
  StyxMessage wstat = request(styx::Twstat, 1, 2);
  uint8_t stat[styx::DIRENTRYFIXED + 8];
  styx::DirEntry e;
  wstat.nstat = styx::packDirEntry(e, stat, sizeof stat, 0);
  wstat.stat = stat;
  // The modes with OTRUNC and ORCLOSE are based on OREAD but would empty or remove the file, so
  // looking at the read/write part of the mode is not enough to decide.
  const StyxMessage refused[] = {
      openOf(1, 2, styx::OWRITE), openOf(1, 2, styx::ORDWR),
      openOf(1, 2, styx::OREAD | styx::OTRUNC), openOf(1, 2, styx::OREAD | styx::ORCLOSE),
      write, create, wstat, request(styx::Tremove, 1, 2)};
  for (const StyxMessage& r : refused) {
    EXPECT_EQ(peer.error(r), "permission denied") << "type " << int(r.type);
  }
  // Opening fid 2 now shows that the eight refusals left it alone: none opened it, and the refused
  // Tremove did not let go of it, though a Tremove handled by a server gives up its fid.
  EXPECT_EQ(peer.ask(openOf(1, 2, styx::OREAD)).type, styx::Ropen);
}

TEST(Broker, FlushOfAnAnsweredOrUnknownTagIsAnsweredAtOnce) {
  Brokered b;
  Peer peer(b.address());
  EXPECT_EQ(peer.ask(flushOf(2, 77)).type, styx::Rflush);
  // A flush sent right behind its request: Rflush comes, and the request's
  // reply, if any, before it.
  ASSERT_EQ(peer.ask(walk(1, 2, "msg")).type, styx::Rwalk);
  ASSERT_EQ(peer.ask(openOf(1, 2, styx::OREAD)).type, styx::Ropen);
  // Both messages go in one send, so the flush can reach the broker while the read is unanswered.
  // Either outcome is allowed: Rread then Rflush, or Rflush alone.
  ASSERT_TRUE(peer.raw.send(pack(readOf(5, 2, 100)) + pack(flushOf(6, 5))));
  StyxMessage m;
  std::string bytes = peer.raw.reply();
  ASSERT_FALSE(bytes.empty());
  ASSERT_NE(styx::unpackMessage(reinterpret_cast<uint8_t*>(&bytes[0]),
                                static_cast<uint16_t>(bytes.size()), m), 0);
  if (m.type == styx::Rread) {
    EXPECT_EQ(m.tag, 5);
    bytes = peer.raw.reply();
    ASSERT_NE(styx::unpackMessage(reinterpret_cast<uint8_t*>(&bytes[0]),
                                  static_cast<uint16_t>(bytes.size()), m), 0);
  }
  EXPECT_EQ(m.type, styx::Rflush);
  EXPECT_EQ(m.tag, 6);
  EXPECT_EQ(peer.ask(readOf(5, 2, 100)).type, styx::Rread);  // the tag is free again
}

TEST(Broker, AFlushOfARequestStillQueuedTakesItBack) {
  broker::BrokerOptions o;
  o.window = 1;  // the second read waits in the session's queue
  Brokered b(o);
  Peer peer(b.address());
  ASSERT_EQ(peer.ask(walk(1, 2, "msg")).type, styx::Rwalk);
  ASSERT_EQ(peer.ask(openOf(1, 2, styx::OREAD)).type, styx::Ropen);
  for (int round = 0; round < 20; ++round) {
    // With a window of 1, read 5 takes the only place and read 6 has to queue, so the flush of tag
    // 6 usually finds it there. Timing decides, hence the twenty rounds and the check that accepts
    // both outcomes.
    ASSERT_TRUE(peer.raw.send(pack(readOf(5, 2, 10)) + pack(readOf(6, 2, 10)) + pack(flushOf(7, 6))));
    // Rread 5 and Rflush 7 come in either order; Rread 6 only if it had
    // left, and then before the Rflush.
    std::vector<uint16_t> tags;
    while (std::find(tags.begin(), tags.end(), 5) == tags.end() ||
           std::find(tags.begin(), tags.end(), 7) == tags.end()) {
      std::string bytes = peer.raw.reply();
      ASSERT_FALSE(bytes.empty());
      // A message starts with a four-byte size, then the type at offset 4 and the tag at 5 and 6,
      // low byte first. Bytes 07 00 there give tag 7, the flush.
      const uint16_t tag = static_cast<uint16_t>(static_cast<uint8_t>(bytes[5]) | bytes[6] << 8);
      EXPECT_EQ(static_cast<uint8_t>(bytes[4]), tag == 7 ? styx::Rflush : styx::Rread);
      tags.push_back(tag);
    }
    auto six = std::find(tags.begin(), tags.end(), 6);
    if (six != tags.end()) {
      // Both iterators point into the same vector, so comparing them compares the order of
      // arrival.
      EXPECT_LT(six, std::find(tags.begin(), tags.end(), 7));
    }
  }
  // A place in the window lost in any round would leave none with a window of 1, and this read
  // would get no answer.
  EXPECT_EQ(peer.ask(readOf(8, 2, 10)).type, styx::Rread);
  EXPECT_TRUE(eventually([&] { return b.broker().requestsInFlight() == 0; }));
}

TEST(Broker, MalformedInputOrATagInUseClosesThatSessionOnly) {
  Brokered b({}, std::make_shared<HoldingDevice>());
  Peer good(b.address());
  // The 70000 row is followed by just 16 bytes, so it has to be refused on its announced size and
  // not after waiting for the rest. The last row uses fid 3, "wait", whose first read is sure to
  // be pending when tag 5 comes again.
  const std::string garbage[] = {
      le32(3) + "abc",                                   // below the header
      le32(70000) + std::string(16, 'x'),                // beyond the msize
      le32(7) + std::string("\x65\x01\x00", 3),          // a reply type
      pack(readOf(5, 3, 10)) + pack(readOf(5, 3, 10)),   // a tag twice in flight
  };
  for (const std::string& bytes : garbage) {
    Peer bad(b.address());
    ASSERT_EQ(bad.ask(walk(1, 2, "msg")).type, styx::Rwalk);
    ASSERT_EQ(bad.ask(openOf(1, 2, styx::OREAD)).type, styx::Ropen);
    ASSERT_EQ(bad.ask(walk(1, 3, "wait")).type, styx::Rwalk);
    ASSERT_EQ(bad.ask(openOf(1, 3, styx::OREAD)).type, styx::Ropen);
    bad.raw.send(bytes);
    EXPECT_TRUE(bad.raw.closedWithin(5s));
  }
  EXPECT_EQ(good.ask(walk(1, 2, "msg")).type, styx::Rwalk);
  // Two are the good session's fid 1 and fid 2. The four bad sessions held three each, so twelve
  // fids have to be given back before this is true.
  EXPECT_TRUE(eventually([&] { return b.broker().deviceFidsInUse() == 2; }));
}

TEST(Broker, ManyClientsAtOnceAllGetTheirAnswers) {
  Brokered b;
  std::vector<std::thread> clients;
  // Sized before the threads start and not resized after, and each thread adds to its own element,
  // so no lock is needed. The counts are read after every join.
  std::vector<int> good(8, 0);
  for (size_t i = 0; i < good.size(); ++i) {
    clients.emplace_back([&, i] {
      // An exception leaving a thread's function would end the whole program. Caught here, a
      // failure shows as a count below 50.
      try {
        SocketConnection c(b.address());
        vireo::Client client(&c);
        for (int round = 0; round < 50; ++round) good[i] += readMsg(client) == "orlop test";
      } catch (const vireo::Error&) {
      }
    });
  }
  for (std::thread& t : clients) t.join();
  for (int count : good) EXPECT_EQ(count, 50);
  EXPECT_TRUE(eventually([&] { return b.broker().deviceFidsInUse() == 0; }));
}

TEST(Broker, TheDeviceGoingAwayIsAnErrorAtOnceAndItsReturnRestoresEveryFid) {
  Brokered b;
  SocketConnection c(b.address());
  vireo::Client client(&c);
  // Opened before the device goes and not reopened later, so the read at the end works only if the
  // broker walks and opens the file anew on its own.
  vireo::File open(&client, "util/msg", vireo::OpenMode::read());
  Peer peer(b.address());
  ASSERT_EQ(peer.ask(walk(1, 2, "inc")).type, styx::Rwalk);
  // Two steps, "util" and then "..", which lead back to where the walk began. The first name is
  // set by walk(), the second by hand.
  StyxMessage deep = walk(1, 3, "util");
  deep.nwname = 2;
  deep.wname[1] = "..";
  ASSERT_EQ(peer.ask(deep).type, styx::Rwalk);

  b.stopUpstream();
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    try {
      readMsg(client);
      ADD_FAILURE() << "read while the device was gone";
    } catch (const vireo::Error& e) {
      EXPECT_EQ(e.message(), "Input/output error");
    }
  }
  EXPECT_EQ(peer.error(request(styx::Tstat, 4, 2)), "Input/output error");
  // Covers the three reads and the stat together: requests have to fail straight away rather than
  // each wait for the device to return.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  // A clunk while it is away still lets the fid go.
  EXPECT_EQ(peer.ask(request(styx::Tclunk, 4, 3)).type, styx::Rclunk);

  b.startUpstream();
  // The first connection is not counted, so one return of the device makes this 1. Waiting for it
  // matters, as requests sent earlier could still get the input/output error.
  ASSERT_TRUE(eventually([&] { return b.broker().reconnections() == 1; }));
  std::string into;
  uint16_t count = 100;
  open.readAt(into, count, 0);
  EXPECT_EQ(into, "Do not multiply objects without necessity");
  EXPECT_EQ(readMsg(client), "orlop test");
  EXPECT_EQ(peer.ask(request(styx::Tstat, 4, 2)).type, styx::Rstat);
  // Fid 3 was clunked during the outage, so the reconnection must not bring it back.
  EXPECT_EQ(peer.error(request(styx::Tstat, 5, 3)), "Bad file descriptor");
}

TEST(Broker, AFidWhosePathIsGoneAfterTheReturnIsNotFound) {
  Brokered b({}, std::make_shared<ShrinkingDevice>());
  Peer peer(b.address());
  // This runs against the first build, which has both "msg" and "inc". After the restart "inc" is
  // missing, so fid 2 can be restored and fid 3 cannot.
  ASSERT_EQ(peer.ask(walk(1, 2, "msg")).type, styx::Rwalk);
  ASSERT_EQ(peer.ask(walk(1, 3, "inc")).type, styx::Rwalk);
  ASSERT_EQ(peer.ask(openOf(1, 3, styx::OREAD)).type, styx::Ropen);
  b.stopUpstream();
  EXPECT_EQ(peer.error(request(styx::Tstat, 1, 2)), "Input/output error");
  b.startUpstream();
  ASSERT_TRUE(eventually([&] { return b.broker().reconnections() == 1; }));
  EXPECT_EQ(peer.ask(request(styx::Tstat, 1, 2)).type, styx::Rstat);
  EXPECT_EQ(peer.error(readOf(1, 3, 10)), "file not found");
  EXPECT_EQ(peer.ask(request(styx::Tclunk, 1, 3)).type, styx::Rclunk);
  // The error changes with the clunk: a stale fid is still known to the session and answers "file
  // not found", while a clunked one is not known at all.
  EXPECT_EQ(peer.error(readOf(1, 3, 10)), "Bad file descriptor");
  // A stale fid holds nothing on the device.
  EXPECT_EQ(b.broker().deviceFidsInUse(), 2u);
}

// A device that holds a read until it is flushed, then answers the flush
// and the read after all: the late reply is dropped, and the device is
// still trusted.
TEST(Broker, AFlushIsForwardedAndTheFlushedRequestsLateReplyDropped) {
  // Declared before the fake server, and so destroyed after it, because the server's function
  // writes to it by reference.
  std::string flushed;
  FakeServer upstream([&flushed](int fd) {
    FakeServer::readRequest(fd);
    StyxMessage r = version(8192);
    r.type = styx::Rversion;
    FakeServer::write(fd, pack(r));
    for (;;) {
      std::string q = FakeServer::readRequest(fd);
      // Seven bytes is the smallest message: size, type and tag. Less than that means no whole
      // request came, so the function ends.
      if (q.size() < 7) return;
      const uint8_t type = static_cast<uint8_t>(q[4]);
      // Kept as the two raw bytes, so it can be echoed without decoding. A Tread matches none of
      // the branches below, which is what holds it unanswered.
      const std::string tag = q.substr(5, 2);
      if (type == styx::Tattach) {
        // Size 20 is the 7-byte header and a 13-byte qid, here all zero.
        FakeServer::write(fd, le32(20) + std::string(1, char(styx::Rattach)) + tag +
                                  std::string(13, '\0'));
      } else if (type == styx::Tflush) {
        flushed = q;
        // In a Tflush the tag to be flushed follows the header directly, at offset 7. The late
        // Rread below carries it: 7 bytes of header and a 4-byte count of 0 make 11.
        const std::string old = q.substr(7, 2);
        FakeServer::write(fd, le32(7) + std::string(1, char(styx::Rflush)) + tag);
        FakeServer::write(fd, le32(11) + std::string(1, char(styx::Rread)) + old + le32(0));
      } else if (type == styx::Tstat || type == styx::Tclunk) {
        FakeServer::write(fd, le32(7) + std::string(1, char(styx::Rclunk)) + tag);
      }
    }
  });
  const std::string address = upstream.address();
  auto shared = std::make_shared<broker::Broker>(
      [address] { return std::unique_ptr<vireo::Connection>(new SocketConnection(address, 5000)); });
  SocketServerOptions served = ServedDevice::loopback();
  served.broker = shared;
  served.traceFd = -1;
  {
    ServedDevice downstream(served);
    Peer peer(downstream.address());
    ASSERT_TRUE(peer.raw.send(pack(readOf(40, 1, 100))));
    StyxMessage m = peer.ask(flushOf(41, 40));
    EXPECT_EQ(m.type, styx::Rflush);
    EXPECT_EQ(m.tag, 41);
    // The next reply is the clunk's, not the dropped Rread.
    m = peer.ask(request(styx::Tclunk, 42, 1));
    EXPECT_EQ(m.type, styx::Rclunk);
    EXPECT_EQ(m.tag, 42);
    // The connection has survived a reply to a tag already flushed, so that was not taken for a
    // broken device.
    EXPECT_TRUE(shared->deviceUp());
    // Nine bytes are the header and the old tag. The fake server stores them before it answers the
    // flush, so they are there once the peer has its Rflush.
    ASSERT_EQ(flushed.size(), 9u);
  }
  shared->shutdown();
}

// An upstream that answers the version and then misbehaves in the given
// way; the broker's session then fails at once, with no hang, and stays
// refused while the device does not come back.
struct HostileRow {
  const char* name;
  std::function<void(int fd, const std::string& request)> answer;
};

const HostileRow hostileRows[] = {
    {"wrong tag",
     [](int fd, const std::string& r) {
       std::string reply = le32(7) + std::string(1, static_cast<char>(styx::Rclunk)) + r.substr(5, 2);
       // Raises the low byte of the tag by one, so the reply is well formed but answers a request
       // that was not sent. The function then keeps the connection open, so the failure has to
       // come from the tag and not from a hang-up.
       reply[5] = static_cast<char>(reply[5] + 1);
       FakeServer::write(fd, reply);
       FakeServer::awaitClose(fd);
     }},
    {"silence", [](int fd, const std::string&) { FakeServer::awaitClose(fd); }},
    {"gone mid-reply",
     [](int fd, const std::string& r) { FakeServer::write(fd, le32(20) + r.substr(4, 3)); }},
    {"reply of the wrong type",
     [](int fd, const std::string& r) {
       std::string reply = le32(7) + std::string(1, '\x7d') + r.substr(5, 2);  // Rstat head
       FakeServer::write(fd, reply);
       FakeServer::awaitClose(fd);
     }},
};

class BrokerHostileUpstream : public ::testing::TestWithParam<HostileRow> {};

TEST_P(BrokerHostileUpstream, FailsTheRequestsAndNeverHangs) {
  const HostileRow& row = GetParam();
  FakeServer upstream([&row](int fd) {
    std::string v = FakeServer::readRequest(fd);
    StyxMessage r = version(8192);
    r.type = styx::Rversion;
    FakeServer::write(fd, pack(r));
    std::string attachRequest = FakeServer::readRequest(fd);
    if (attachRequest.size() < 7) return;
    row.answer(fd, attachRequest);
  });
  const std::string address = upstream.address();
  broker::BrokerOptions o;
  // Ends the "silence" row, in which nothing arrives and nothing closes. Half a second keeps it
  // well inside the five seconds allowed below.
  o.silenceMs = 500;
  auto shared = std::make_shared<broker::Broker>(
      [address] { return std::unique_ptr<vireo::Connection>(new SocketConnection(address, 500)); },
      o);
  SocketServerOptions served = ServedDevice::loopback();
  served.broker = shared;
  served.traceFd = -1;
  {
    ServedDevice downstream(served);
    RawPeer raw(downstream.address());
    StyxMessage m;
    std::string keep;
    // The broker answers the version itself, so this succeeds in every row. The upstream's
    // misbehaviour first shows in the attach.
    ASSERT_TRUE(raw.transact(version(8192), m, keep));
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(raw.transact(attach(1), m, keep));
    EXPECT_EQ(m.type, styx::Rerror);
    EXPECT_STREQ(m.ename, "Input/output error");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    // The same fid again: the error must be the device's and not "fid in use", so the failed
    // attach may not leave fid 1 behind.
    ASSERT_TRUE(raw.transact(attach(1), m, keep));
    EXPECT_STREQ(m.ename, "Input/output error");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, BrokerHostileUpstream, ::testing::ValuesIn(hostileRows),
                         [](const ::testing::TestParamInfo<HostileRow>& param) {
                           std::string name = param.param.name;
                           // Test names may hold only letters, digits and underscores, so "gone
                           // mid-reply" becomes "gone_mid_reply". Row names have to stay distinct
                           // after this change.
                           for (char& ch : name) ch = std::isalnum(ch) ? ch : '_';
                           return name;
                         });

TEST(Broker, ADeviceThatIsNotThereIsAnErrorAtStart) {
  ScratchDir scratch;
  // Nothing listens on this path, so the first connection fails, and the constructor has to pass
  // that on instead of leaving a broker with no device.
  const std::string path = scratch.file("none.sock");
  EXPECT_THROW(broker::Broker([path] {
                 return std::unique_ptr<vireo::Connection>(new SocketConnection(path, 500));
               }),
               vireo::Error);
}

}  // namespace

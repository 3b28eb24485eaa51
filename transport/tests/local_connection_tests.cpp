/*
 * Drives a 9P2000 server in the same process through packed messages, and in some tests through
 * the client library. A request goes in by transmit, the server answers during that call, and the
 * reply stays buffered until receive takes it. The tests that work on raw messages attach fid 1
 * first, because later walks start from it, then walk, open and read. A read on an events file may
 * be held without a reply, and receive then waits for a post from another thread until the held
 * time-out ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/vireo.h"
#include "transport/local_connection.h"
#include "wire/styx.h"

namespace {

// The packed length must equal the computed size, since the buffer is made from that size and the
// count sent later is taken from it.
std::string pack(const styx::StyxMessage& m) {
  std::string bytes(styx::messageSize(m), '\0');
  EXPECT_EQ(styx::packMessage(m, reinterpret_cast<uint8_t*>(&bytes[0]), bytes.size()),
            bytes.size());
  return bytes;
}

void send(LocalConnection& connection, const styx::StyxMessage& m) {
  std::string bytes = pack(m);
  uint32_t count = static_cast<uint32_t>(bytes.size());
  connection.transmit(bytes, count);
}

// NOFID as afid says that no authentication came before. The tag can be 1 for every request here,
// because each is answered before the next is sent.
styx::StyxMessage attach(uint32_t fid) {
  styx::StyxMessage m;
  m.type = styx::Tattach;
  m.tag = 1;
  m.fid = fid;
  m.afid = styx::NOFID;
  m.uname = "nobody";
  m.aname = "nobody";
  return m;
}

// The field is little-endian and counts its own four bytes: FF FF 00 00 gives 65535. Each char
// goes through uint8_t first, since a negative char would set all the higher bits, and the upper
// two are widened so that the shift stays unsigned.
uint32_t sizeField(const std::string& bytes) {
  return static_cast<uint8_t>(bytes[0]) | (static_cast<uint8_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(bytes[2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(bytes[3])) << 24);
}

// Walks fid 1 to names into newfid and opens it for reading.
void openForReading(LocalConnection& connection, uint32_t newfid, const char* name) {
  styx::StyxMessage walk;
  walk.type = styx::Twalk;
  walk.tag = 1;
  walk.fid = 1;
  walk.newfid = newfid;
  walk.nwname = 1;
  walk.wname[0] = name;
  send(connection, walk);
  styx::StyxMessage open;
  open.type = styx::Topen;
  open.tag = 1;
  open.fid = newfid;
  open.mode = styx::OREAD;
  send(connection, open);
  // Empties the buffer of the walk and open replies, and of any left from before, such as the
  // attach reply in the contiguous read test. The next receive then starts at the reply to the
  // caller's own request.
  std::string discard;
  uint32_t count = static_cast<uint32_t>(connection.buffered());
  connection.receive(discard, count);
}

TEST(LocalConnection, IsNamedLocalAndConnected) {
  LocalConnection connection;
  EXPECT_EQ(connection.name(), "local");
  EXPECT_TRUE(connection.isConnected());
  EXPECT_EQ(connection.maxMessage(), 0xFFFFu);
}

TEST(LocalConnection, ReplyIsReceivedBySizeFieldThenRest) {
  LocalConnection connection;
  send(connection, attach(1));
  // Text already in the string shows that receive appends: the four bytes of the size field go
  // behind it and make eight.
  std::string reply = "kept";
  uint32_t count = 4;
  connection.receive(reply, count);
  ASSERT_EQ(count, 4u);
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_EQ(reply.substr(0, 4), "kept");
  // An Rattach has 7 bytes of header and a qid of 13, which makes 20. The 4 already taken are part
  // of that, so 16 remain.
  const uint32_t size = sizeField(reply.substr(4));
  EXPECT_EQ(size, 20u);  // Rattach: header and one qid
  count = size - 4;
  connection.receive(reply, count);
  EXPECT_EQ(count, size - 4);
  EXPECT_EQ(connection.buffered(), 0u);

  styx::StyxMessage m;
  EXPECT_EQ(styx::unpackMessage(reinterpret_cast<uint8_t*>(&reply[4]), static_cast<uint16_t>(size), m),
            size);
  EXPECT_EQ(m.type, styx::Rattach);
  EXPECT_EQ(m.tag, 1);
}

TEST(LocalConnection, ReceiveHandsOverWhatIsBufferedAndNoMore) {
  LocalConnection connection;
  send(connection, attach(1));
  std::string reply;
  // The count goes in as the most wanted and comes back as what was given: 100 becomes 20. With
  // nothing buffered and no read held, the second call gives 0 at once and leaves the string
  // alone.
  uint32_t count = 100;
  connection.receive(reply, count);
  EXPECT_EQ(count, 20u);
  EXPECT_EQ(reply.size(), 20u);

  count = 100;
  connection.receive(reply, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(reply.size(), 20u);
}

TEST(LocalConnection, EndReplyLeavesFollowingBytesBuffered) {
  LocalConnection connection;
  send(connection, attach(1));
  send(connection, attach(2));
  std::string reply;
  uint32_t count = 20;
  connection.receive(reply, count);
  connection.endReply();
  // The first reply was taken whole, so endReply has nothing to skip; the 20 bytes of the second
  // must still be there.
  EXPECT_EQ(connection.buffered(), 20u);
}

TEST(LocalConnection, ReadReplyArrivesAsOneContiguousMessage) {
  LocalConnection connection;
  send(connection, attach(1));
  openForReading(connection, 10, "msg");
  styx::StyxMessage read;
  read.type = styx::Tread;
  read.tag = 1;
  read.fid = 10;
  read.count = 100;
  send(connection, read);
  std::string reply;
  uint32_t count = 1000;
  connection.receive(reply, count);
  // An Rread has 11 bytes before its data: size 4, type 1, tag 2 and count 4. The file holds 10
  // bytes, so the reply is shorter than the 100 asked for.
  ASSERT_EQ(count, 11u + 10u);
  EXPECT_EQ(sizeField(reply), 21u);
  EXPECT_EQ(reply.substr(11), "orlop test");
}

TEST(LocalConnection, LargeReplyTakenInSmallPiecesIsWhole) {
  LocalConnection connection;
  send(connection, attach(1));
  styx::StyxMessage walk;
  walk.type = styx::Twalk;
  walk.tag = 1;
  walk.fid = 1;
  walk.newfid = 11;
  walk.nwname = 2;
  walk.wname[0] = "lg";
  walk.wname[1] = "dataout";
  send(connection, walk);
  styx::StyxMessage open;
  open.type = styx::Topen;
  open.tag = 1;
  open.fid = 11;
  open.mode = styx::OREAD;
  send(connection, open);
  std::string discard;
  uint32_t count = static_cast<uint32_t>(connection.buffered());
  connection.receive(discard, count);

  styx::StyxMessage read;
  read.type = styx::Tread;
  read.tag = 1;
  read.fid = 11;
  // With the 11 bytes before the data this fills a message of exactly 65535, the largest the
  // connection allows.
  read.count = 65524;
  send(connection, read);
  ASSERT_EQ(connection.buffered(), 65535u);
  std::string reply;
  while (connection.buffered() > 0) {
    // Set again in each round, because receive lowers it at the end: 65535 is 9362 pieces of seven
    // and one of a single byte.
    count = 7;
    connection.receive(reply, count);
  }
  ASSERT_EQ(reply.size(), 65535u);
  EXPECT_EQ(sizeField(reply), 65535u);
  EXPECT_EQ(static_cast<uint8_t>(reply[4]), styx::Rread);
}

TEST(LocalConnection, RequestsThatAreNotRequestsGetNoReply) {
  LocalConnection connection;
  std::string attachBytes = pack(attach(1));
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t count;
  };
  // The size field still names the full length, so it claims one byte more than there is.
  std::string truncated = attachBytes.substr(0, attachBytes.size() - 1);
  std::string reply = attachBytes;
  // The type is the fifth byte, right behind the size field. The rest stays a well-formed message,
  // so only its type can be the reason for silence.
  reply[4] = static_cast<char>(styx::Rattach);
  // The count above 0x10000 has the right length in its lower 16 bits, so it would pass if it were
  // cut to 16 bits before the check. All the cases share one connection, so none may leave bytes
  // behind that the next would show.
  Case cases[] = {
      {"garbage", std::string(12, '\x7f'), 12},
      {"truncated", truncated, static_cast<uint32_t>(truncated.size())},
      {"a reply type", reply, static_cast<uint32_t>(reply.size())},
      {"count beyond the bytes", attachBytes, static_cast<uint32_t>(attachBytes.size() + 1)},
      {"count beyond any message", attachBytes, 0x10000u + static_cast<uint32_t>(attachBytes.size())},
      {"nothing", std::string(), 0},
  };
  for (Case& c : cases) {
    connection.transmit(c.bytes, c.count);
    EXPECT_EQ(connection.buffered(), 0u) << c.what;
  }
}

TEST(LocalConnection, ConnectionsSideBySideEachGetTheirOwnReplies) {
  LocalConnection first;
  LocalConnection second;
  send(second, attach(1));
  EXPECT_EQ(first.buffered(), 0u);
  EXPECT_EQ(second.buffered(), 20u);
  send(first, attach(1));
  send(first, attach(2));
  EXPECT_EQ(first.buffered(), 40u);
  EXPECT_EQ(second.buffered(), 20u);
}

TEST(LocalConnection, ClientsOnSeparateConnectionsKeepSeparateState) {
  LocalConnection first;
  LocalConnection second;
  vireo::Client a(&first);
  vireo::Client b(&second);
  a.setcwd("util");
  EXPECT_EQ(a.cwd(), "/util");
  EXPECT_EQ(b.cwd(), "/");
  std::string text;
  // The same relative name gives 41 bytes under /util and 10 at the root, so the length alone
  // tells which directory was used.
  EXPECT_EQ(a.readAll("msg", text, 100), 41);
  text.clear();
  EXPECT_EQ(b.readAll("msg", text, 100), 10);
  EXPECT_EQ(text, "orlop test");
  // Each device has its own data buffer.
  EXPECT_EQ(a.writeAll("data", "abc"), 3u);
  text.clear();
  b.setcwd("/util");
  b.readAll("data", text, 100);
  EXPECT_EQ(text, std::string(64, '.'));
}

// A device with one events file whose posts come from other threads, as a
// binding's devices have: the connection waits in receive for them.
class PostedEvents : public DeviceSource {
 public:
  bool build(orlop::StyxServer& server, orlop::ReplySink sink, void* context) override {
    // Runs on the connection's behalf with the sink it supplies. Either step failing makes build
    // return false, and node_ must be set before awaitPosts can use it.
    if (orlop::serverInit(&server, nullptr, sink, context) != 0) return false;
    node_ = orlop::createEventsFile(&server, nullptr, "events", 4, 16);
    return node_ != nullptr;
  }
  bool awaitPosts(orlop::StyxServer&, int timeoutMs) override {
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate is checked before sleeping, so an event posted before the wait is not missed,
    // and a wake-up without an event goes back to waiting for the time left.
    posted_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return !waiting_.empty(); });
    for (const std::string& e : waiting_) {
      // The server is touched here, on the thread that called receive, and not in post. That keeps
      // other threads out of it: they only add strings to waiting_ under the mutex.
      orlop::postEvent(node_, reinterpret_cast<const uint8_t*>(e.data()), static_cast<uint16_t>(e.size()));
    }
    const bool any = !waiting_.empty();
    waiting_.clear();
    return any;
  }
  void post(std::string event) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      waiting_.push_back(std::move(event));
    }
    // Notifies after the lock is gone, so the woken thread does not run straight into a held
    // mutex.
    posted_.notify_all();
  }

 private:
  orlop::StyxNode* node_ = nullptr;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::vector<std::string> waiting_;
};

styx::StyxMessage readOf(uint16_t tag, uint32_t fid) {
  styx::StyxMessage m;
  m.type = styx::Tread;
  m.tag = tag;
  m.fid = fid;
  m.count = 100;
  return m;
}

// The reply's tag and, for an Rread, its data; "" when none came.
std::string takeReply(LocalConnection& connection) {
  std::string reply;
  uint32_t count = 4;
  connection.receive(reply, count);
  // Fewer than four bytes means that no reply came before the wait ended, and there is no size
  // field to read.
  if (reply.size() < 4) return "";
  count = sizeField(reply) - 4;
  connection.receive(reply, count);
  const std::string tag = std::to_string(static_cast<uint8_t>(reply[5]) | (static_cast<uint8_t>(reply[6]) << 8));
  // An Rread's data starts at byte 11. A read with tag 5 gives "5:pressed" and the line end; other
  // types give their number instead.
  return static_cast<uint8_t>(reply[4]) == styx::Rread ? tag + ":" + reply.substr(11) : tag + ":type " + std::to_string(static_cast<uint8_t>(reply[4]));
}

TEST(LocalConnectionHeldReads, ReceiveWaitsForAPostFromAnotherThread) {
  auto device = std::make_shared<PostedEvents>();
  LocalConnection connection(device);
  send(connection, attach(1));
  takeReply(connection);
  openForReading(connection, 2, "events");
  send(connection, readOf(5, 2));
  EXPECT_EQ(connection.buffered(), 0u);  // held
  std::thread poster([&] {
    // Lets receive start waiting first. The outcome is the same if the post wins, since events are
    // kept until awaitPosts takes them.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    device->post("pressed\n");
  });
  EXPECT_EQ(takeReply(connection), "5:pressed\n");
  poster.join();
}

// Given up, the held read is flushed: a later post answers the next read
// and no late reply stands in for another request's.
TEST(LocalConnectionHeldReads, TimedOutHeldReadIsFlushedAndGivesNothing) {
  auto device = std::make_shared<PostedEvents>();
  LocalConnection connection(device);
  connection.setHeldTimeout(30);
  send(connection, attach(1));
  takeReply(connection);
  openForReading(connection, 2, "events");
  send(connection, readOf(5, 2));
  EXPECT_EQ(takeReply(connection), "");
  EXPECT_EQ(connection.server().heldCount, 0u);
  // Posted while no read is held. The event must wait for the next read and come back with tag 6;
  // a leftover of the flushed read would carry tag 5.
  device->post("late\n");
  send(connection, readOf(6, 2));
  EXPECT_EQ(takeReply(connection), "6:late\n");
}

}  // namespace

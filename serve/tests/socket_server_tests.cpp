// SocketServer against hostile and careless clients. Each case is bounded in
// time and in what it sends; after each, an ordinary client still gets its
// answers. Then the server's own life: stopping, socket files, bad addresses.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/vireo.h"
#include "transport/socket_connection.h"
#include "serve/socket_session.h"
#include "transport/tests/socket_test_support.h"

namespace {

using namespace sockettest;
using namespace std::chrono_literals;

// The cases below derive their waits from these two: 2 * HANDSHAKE_MS is 1200 ms of silence, and
// FRAME_MS / 4 is 75 ms between trickled bytes. Changing either moves those waits along, but the
// fixed limits of 3 s and 5 s must stay well above both.
constexpr int HANDSHAKE_MS = 600;
constexpr int FRAME_MS = 300;

// A pipe that is full and never read, standing for a standard output that
// takes nothing: writing to it as it is would block for ever.
class BlockedOutput {
 public:
  // The pipe is filled while it is non-blocking, as the loop would otherwise hang on the write
  // that finds it full. Only then is O_NONBLOCK cleared, so that the server gets a descriptor on
  // which a plain write waits.
  BlockedOutput() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_ = fds[0];
    write_ = fds[1];
    const std::string chunk(4096, 'x');
    while (::write(write_, chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(write_, F_SETFL, ::fcntl(write_, F_GETFL) & ~O_NONBLOCK);
  }
  ~BlockedOutput() {
    ::close(read_);
    ::close(write_);
  }
  // The destructor closes both descriptors, so a copy would close them a second time.
  BlockedOutput(const BlockedOutput&) = delete;
  BlockedOutput& operator=(const BlockedOutput&) = delete;
  int fd() const { return write_; }

 private:
  // The read end stays open though nothing reads it: were it closed, a write would fail with EPIPE
  // instead of finding the pipe full.
  int read_ = -1, write_ = -1;
};

// The idle time-out is left as loopback() sets it; the case of a session left idle for 1500 ms
// passes only if that is longer, or off. A traceFd of -1 is for tests that need no trace output.
SocketServerOptions hostileOptions(int traceFd) {
  SocketServerOptions o = ServedDevice::loopback();
  o.handshakeTimeoutMs = HANDSHAKE_MS;
  o.frameTimeoutMs = FRAME_MS;
  o.traceFd = traceFd;
  return o;
}

// An ordinary client gets its answer.
void expectServed(const std::string& address) {
  SocketConnection connection(address, 5000);
  // The client works through a pointer to the connection, so the connection is declared first and
  // destroyed last.
  vireo::Client client(&connection);
  std::string into;
  client.readAll("msg", into, 100);
  EXPECT_EQ(into, "orlop test");
}

// Negotiates and attaches fid 1, as a peer must before its other requests.
void startSession(RawPeer& peer, uint32_t msize = 65535) {
  // A failed ASSERT returns from this helper only. The failure is recorded, but the calling case
  // goes on and runs into its own checks.
  styx::StyxMessage m;
  std::string keep;
  ASSERT_TRUE(peer.transact(version(msize), m, keep));
  ASSERT_EQ(m.type, styx::Rversion);
  ASSERT_TRUE(peer.transact(attach(1), m, keep));
  ASSERT_EQ(m.type, styx::Rattach);
}

struct HostileClient {
  // Used as the failure message, the printed parameter and, with other characters turned into '_',
  // the test's name. Two cases must therefore still differ after that replacement.
  const char* what;
  // Acts on a connected peer; returns whether the peer saw what it should.
  std::function<bool(RawPeer&)> act;
};

// The result of send is ignored, since the server may close while bytes are still on their way;
// only the close counts. Three seconds is longer than both time-outs, so a close by time-out
// passes too, and a case that cares about the moment measures it itself.
bool closesAfter(RawPeer& peer, const std::string& bytes) {
  peer.send(bytes);
  return peer.closedWithin(3s);
}

// This request, topen and twrite all carry tag 1, even with thousands in flight, so their replies
// can be told apart only by their order.
std::string tread(uint32_t fid, uint32_t count) {
  styx::StyxMessage m;
  m.type = styx::Tread;
  m.tag = 1;
  m.fid = fid;
  m.count = count;
  return pack(m);
}

std::string topen(uint32_t fid, uint8_t mode = styx::OREAD) {
  styx::StyxMessage m;
  m.type = styx::Topen;
  m.tag = 1;
  m.fid = fid;
  m.mode = mode;
  return pack(m);
}

std::string twrite(uint32_t fid, const std::string& data, uint64_t offset = 0) {
  styx::StyxMessage m;
  m.type = styx::Twrite;
  m.tag = 1;
  m.fid = fid;
  m.offset = offset;
  m.count = static_cast<uint32_t>(data.size());
  // The message only points at the caller's bytes; pack puts them into the string it returns, so
  // data need live no longer than this call.
  m.data = reinterpret_cast<const uint8_t*>(data.data());
  return pack(m);
}

// Walks fid from the root to dir/name and opens it in mode.
bool openAt(RawPeer& p, uint32_t fid, const char* dir, const char* name, uint8_t mode) {
  styx::StyxMessage m;
  std::string keep;
  // The first walk makes fid from the root at fid 1, so startSession must have run. The second
  // walks fid onto itself, so that one open file costs one fid.
  if (!p.transact(walk(1, fid, dir), m, keep) || m.type != styx::Rwalk) return false;
  if (!p.transact(walk(fid, fid, name), m, keep) || m.type != styx::Rwalk) return false;
  if (!p.send(topen(fid, mode))) return false;
  keep = p.reply();
  // topen gives a packed frame, so its reply is read raw: bytes 0 to 3 are the size and byte 4 is
  // the type.
  return keep.size() > 4 && keep[4] == styx::Ropen;
}

// The types of count replies, in order; fewer when the peer stops answering.
std::vector<uint8_t> replyTypes(RawPeer& p, size_t count) {
  std::vector<uint8_t> types;
  for (size_t i = 0; i < count; ++i) {
    std::string reply = p.reply();
    // A reply under five bytes has no type byte. Stopping here leaves the list short, and the
    // caller's comparison with the full list then fails.
    if (reply.size() < 5) break;
    types.push_back(static_cast<uint8_t>(reply[4]));
  }
  return types;
}

// Each entry gets a freshly connected peer and makes its own session if it needs one. In the
// first, the letters "this" are read as a little-endian size, 0x73696874 or about 1.9 thousand
// million, far above any message size used here.
const HostileClient hostileClients[] = {
    {"garbage", [](RawPeer& p) { return closesAfter(p, "this is no 9P at all\r\n"); }},
    {"size field 3", [](RawPeer& p) { return closesAfter(p, le32(3) + "abc"); }},
    {"size field 6", [](RawPeer& p) { return closesAfter(p, le32(6) + "\x64\xff"); }},
    {"size field 70000",
     [](RawPeer& p) { return closesAfter(p, le32(70000) + std::string(1000, 'x')); }},
    {"size field above the negotiated msize",
     [](RawPeer& p) {
       // The frame is whole, 4 + 596 = 600 bytes, so it cannot be taken for an unfinished one. It
       // is above the 512 agreed here but far below 65535, so only a check against this session's
       // own msize refuses it.
       startSession(p, 512);
       return closesAfter(p, le32(600) + std::string(596, '\x76'));
     }},
    {"a reply type as a request",
     [](RawPeer& p) {
       // The message is well formed and its size is right, so it must be refused for its type
       // alone.
       styx::StyxMessage m;
       m.type = styx::Rclunk;
       m.tag = 1;
       return closesAfter(p, pack(m));
     }},
    {"a truncated frame",
     [](RawPeer& p) {
       // Taken before the send, so the server's frame clock cannot have started earlier. A close
       // less than 300 ms after this is one that came too soon.
       auto started = sockets::Clock::now();
       bool closed = closesAfter(p, pack(version(8192)).substr(0, 10));
       return closed && sockets::Clock::now() - started >= std::chrono::milliseconds(FRAME_MS);
     }},
    {"a frame trickled past the frame time-out",
     [](RawPeer& p) {
       std::string frame = pack(version(8192));
       // The last byte is held back, so the frame never completes. At 75 ms a byte, a deadline
       // that each byte put off would not run out during the loop; one counted from the start of
       // the frame runs out after about four gaps.
       for (char ch : frame.substr(0, frame.size() - 1)) {
         // A send that fails means the server has closed already, which is the wanted outcome.
         if (!p.send(std::string(1, ch))) return true;
         std::this_thread::sleep_for(std::chrono::milliseconds(FRAME_MS / 4));
       }
       return p.closedWithin(3s);
     }},
    {"a Tread for 1 MiB",
     [](RawPeer& p) {
       startSession(p);
       styx::StyxMessage m;
       std::string keep;
       if (!p.transact(walk(1, 2, "lg"), m, keep) || m.type != styx::Rwalk) return false;
       if (!p.transact(walk(2, 3, "dataout"), m, keep) || m.type != styx::Rwalk) return false;
       p.send(topen(3));
       keep = p.reply();
       if (keep.empty()) return false;
       // Asks for 1048576 bytes. The reply's header takes 11 bytes (size 4, type 1, tag 2, count
       // 4), so a message of 65535 carries 65535 - 11 = 65524, the count checked at byte 7.
       p.send(tread(3, 1u << 20));
       std::string reply = p.reply();
       // Cut to the message size; the session goes on.
       return sizeField(reply) == 65535 && reply[4] == styx::Rread &&
              sizeField(reply.substr(7, 4)) == 65524 && !p.closedWithin(100ms);
     }},
    {"a flood of Twalks to new fids",
     [](RawPeer& p) {
       startSession(p);
       // More than a session may hold: with fid 1 taken, 4095 walks succeed and the remaining 4200
       // - 4095 = 105 are refused.
       const uint32_t attempts = 4200;
       std::string flood;
       for (uint32_t fid = 2; fid < 2 + attempts; ++fid) flood += pack(walk(1, fid));
       // Sent from a second thread while this one reads. If nobody read the replies, the server
       // would stop taking requests and the send could wait for ever.
       std::thread sender([&] { p.send(flood); });
       uint32_t walked = 0, refused = 0;
       for (uint32_t i = 0; i < attempts; ++i) {
         std::string reply = p.reply();
         if (reply.empty()) break;
         styx::StyxMessage m;
         styx::unpackMessage(reinterpret_cast<uint8_t*>(&reply[0]),
                             static_cast<uint16_t>(reply.size()), m);
         if (m.type == styx::Rwalk) ++walked;
         if (m.type == styx::Rerror && std::string(m.ename) == "Too many open files") ++refused;
       }
       sender.join();
       // fid 1 of the attach counts towards the cap.
       EXPECT_EQ(walked, 4095u);
       EXPECT_EQ(refused, attempts - 4095u);
       return walked == 4095u && refused == attempts - 4095u;
     }},
    {"a client that never reads its replies",
     [](RawPeer& p) {
       startSession(p);
       styx::StyxMessage m;
       std::string keep;
       p.transact(walk(1, 2, "lg"), m, keep);
       p.transact(walk(2, 3, "dataout"), m, keep);
       p.send(topen(3));
       p.reply();
       // Full-size Treads, never answered by reading: the server must stop
       // taking them long before 64 MiB of replies pile up.
       ::fcntl(p.fd(), F_SETFL, ::fcntl(p.fd(), F_GETFL) | O_NONBLOCK);
       // A few bytes of request ask for a reply of nearly 64 KiB, so replies pile up far faster
       // than requests.
       const std::string request = tread(3, 65535);
       size_t sent = 0;
       bool blocked = false;
       auto deadline = sockets::Clock::now() + 5s;
       // Being blocked is the success here. Running into the count or the 5 s deadline leaves
       // blocked false and fails the case.
       while (sent < 1024 * 1024 && sockets::Clock::now() < deadline) {
         // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the
         // whole test process.
         ssize_t n = ::send(p.fd(), request.data(), request.size(), MSG_NOSIGNAL);
         if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
           // Blocked: make sure it stays so while another client is served.
           std::this_thread::sleep_for(50ms);
           // A socket buffer may be full for a moment only, so one refusal proves nothing. If this
           // second try goes through, it is counted below and the loop goes on.
           n = ::send(p.fd(), request.data(), request.size(), MSG_NOSIGNAL);
           if (n < 0) {
             blocked = true;
             break;
           }
         }
         if (n < 0 && errno != EAGAIN) break;
         if (n > 0) ++sent;
       }
       EXPECT_TRUE(blocked) << sent << " requests taken";
       return blocked;
     }},
    {"a client that connects and speaks only after the handshake time-out",
     [](RawPeer& p) {
       // As a guest's virtio port does: connected at boot, Tversion later.
       if (p.closedWithin(std::chrono::milliseconds(2 * HANDSHAKE_MS))) return false;
       // The connection has outlived 1200 ms of silence, twice the handshake time-out, and must
       // still take a Tversion as usual.
       startSession(p);
       styx::StyxMessage m;
       std::string keep;
       return p.transact(walk(1, 2, "msg"), m, keep) && m.type == styx::Rwalk;
     }},
    {"a client that speaks but never sends Tversion",
     [](RawPeer& p) {
       // Silent for the whole handshake time-out first. A clock started at the accept would run
       // out about when the attach is sent, and the close would come well before the 500 ms (600
       // less 100 of slack) required below.
       std::this_thread::sleep_for(std::chrono::milliseconds(HANDSHAKE_MS));
       // The clock starts at this first byte, not at the accept.
       auto started = sockets::Clock::now();
       styx::StyxMessage m;
       std::string keep;
       // The attach is served even without a Tversion, but being served does not stop the
       // handshake clock.
       bool answered = p.transact(attach(1), m, keep) && m.type == styx::Rattach;
       bool closed = p.closedWithin(5s);
       return answered && closed &&
              sockets::Clock::now() - started >= std::chrono::milliseconds(HANDSHAKE_MS) - 100ms;
     }},
    {"a client that attaches without a Tversion",
     [](RawPeer& p) {
       styx::StyxMessage m;
       std::string keep;
       return p.transact(attach(1), m, keep) && m.type == styx::Rattach && p.closedWithin(5s);
     }},
    {"a session left idle past every time-out",
     [](RawPeer& p) {
       startSession(p);
       // 2 * 600 + 300 = 1500 ms, longer than the handshake and frame time-outs together. An
       // established session with no frame begun must have neither of them pending.
       std::this_thread::sleep_for(std::chrono::milliseconds(2 * HANDSHAKE_MS + FRAME_MS));
       styx::StyxMessage m;
       std::string keep;
       return p.transact(walk(1, 2, "msg"), m, keep) && m.type == styx::Rwalk;
     }},
    {"three full-size Twrites in flight, and more behind them",
     [](RawPeer& p) {
       startSession(p);
       if (!openAt(p, 2, "lg", "datain", styx::OWRITE)) return false;
       // Frames of msize, so that the input buffer fills with a frame cut
       // at its end, while the replies are left unread for a while.
       const std::string frame = twrite(2, std::string(65535 - styx::IOHEADERSIZE, 'w'));
       std::string burst;
       for (int i = 0; i < 8; ++i) burst += frame;
       // The burst is about half a megabyte, more than the sockets may hold at once, so the send
       // gets its own thread and can wait for the server without holding up the reads.
       std::thread sender([&] { p.send(burst); });
       // 600 ms is twice the frame time-out: a frame deadline left running after its frame was
       // completed would close the session before the replies are read.
       std::this_thread::sleep_for(std::chrono::milliseconds(FRAME_MS * 2));
       const std::vector<uint8_t> types = replyTypes(p, 8);
       sender.join();
       return types == std::vector<uint8_t>(8, styx::Rwrite) && !p.closedWithin(100ms);
     }},
    {"a flood of trace-line writes while standard output takes nothing",
     [](RawPeer& p) {
       startSession(p);
       if (!openAt(p, 2, "util", "boolr", styx::OWRITE)) return false;
       // The values alternate between "0" and "1", so that no write repeats the one before. The
       // server's trace descriptor is the full pipe, so a loop that waited on it would stop
       // answering and fewer than 3000 replies would come.
       std::string flood;
       for (int i = 0; i < 3000; ++i) flood += twrite(2, i % 2 ? "1" : "0");
       std::thread sender([&] { p.send(flood); });
       const std::vector<uint8_t> types = replyTypes(p, 3000);
       sender.join();
       return types == std::vector<uint8_t>(3000, styx::Rwrite);
     }},
};

// GoogleTest finds this by its name and argument type, and prints the case's text instead of the
// bytes of the struct.
void PrintTo(const HostileClient& c, std::ostream* os) { *os << c.what; }

class SocketServerHostile : public ::testing::TestWithParam<HostileClient> {};

TEST_P(SocketServerHostile, ClosesOrCopesAndServesOthers) {
  // Declared before the server, so that the pipe outlives the loops that write to it.
  BlockedOutput output;
  ServedDevice served(hostileOptions(output.fd()));
  RawPeer peer(served.address());
  std::thread normal([&] {
    // Others are served while the hostile client does its worst.
    for (int i = 0; i < 3; ++i) expectServed(served.address());
  });
  // EXPECT rather than ASSERT: returning early would destroy the thread while it is still
  // joinable, which ends the process.
  EXPECT_TRUE(GetParam().act(peer)) << GetParam().what;
  normal.join();
  // Asked again while the hostile peer is still in scope, so the server must cope without that
  // peer's socket having been closed from this side.
  expectServed(served.address());
}

INSTANTIATE_TEST_SUITE_P(Clients, SocketServerHostile, ::testing::ValuesIn(hostileClients),
                         [](const ::testing::TestParamInfo<HostileClient>& param) {
                           std::string name = param.param.what;
                           for (char& ch : name) {
                             // Test names may hold only letters, digits and '_': "size field 3"
                             // becomes "size_field_3". The cast is needed because isalnum is
                             // undefined for negative values.
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(SocketServerSessions, AnswersPipelinedRequestsInOrderAndAfterAHalfClose) {
  ServedDevice served;
  RawPeer peer(served.address());
  // Everything is sent before any reply is read, and then the sending side is shut. The server
  // must take the end of input as no more requests, not as a reason to drop the answers it owes.
  std::string burst = pack(version(65535)) + pack(attach(1)) + pack(walk(1, 2, "msg")) +
                      pack(walk(1, 3, "nothere"));
  ASSERT_TRUE(peer.send(burst));
  ::shutdown(peer.fd(), SHUT_WR);
  std::vector<uint8_t> types;
  // Reads until no reply comes, so the comparison below also catches an answer too many.
  for (std::string r = peer.reply(); !r.empty(); r = peer.reply()) {
    types.push_back(static_cast<uint8_t>(r[4]));
  }
  EXPECT_EQ(types, (std::vector<uint8_t>{styx::Rversion, styx::Rattach, styx::Rwalk,
                                         styx::Rerror}));
  EXPECT_TRUE(peer.closedWithin(2s));
}

// The connection closes on bytes that are no request, its waiting replies
// unsent: so nothing that arrived after them may have been served.
TEST(SocketServerSessions, ServeNothingAfterBytesThatAreNoRequest) {
  // Driven without a socket, by the steps an event loop would take: ask for room, copy bytes in,
  // report them with received, then process.
  SocketSession session;
  ASSERT_TRUE(session.start(64, nullptr, nullptr));
  styx::StyxMessage notARequest;
  notARequest.type = styx::Rclunk;
  notARequest.tag = 1;
  // The second Tversion tells whether serving went on past the bad message: it would raise msize
  // from 8192 to 65535.
  const std::string input = pack(version(8192)) + pack(notARequest) + pack(version(65535)) +
                            pack(attach(1));
  size_t room = 0;
  uint8_t* into = session.inputRoom(&room);
  // An ASSERT, since the copy below would otherwise run past the end of the room given.
  ASSERT_GE(room, input.size());
  std::copy(input.begin(), input.end(), into);
  session.received(input.size());
  bool consumed = false;
  EXPECT_FALSE(session.process(1 << 20, &consumed));
  const std::string replies(session.output(), session.pendingOutput());
  // The first reply's size equals all the pending output, so there is exactly one reply.
  ASSERT_EQ(replies.size(), sizeField(replies));
  EXPECT_EQ(replies[4], styx::Rversion);
  EXPECT_EQ(session.msize(), 8192u);
}

// Gives a session input and serves it, draining every reply; the replies.
std::string feed(SocketSession& session, const std::string& input) {
  std::string replies;
  size_t at = 0;
  while (at < input.size()) {
    size_t room = 0;
    uint8_t* into = session.inputRoom(&room);
    EXPECT_GT(room, 0u);
    // Without this, a session offering no room would keep the loop going for ever.
    if (room == 0) break;
    const size_t n = std::min(room, input.size() - at);
    std::copy(input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at + n),
              into);
    session.received(n);
    at += n;
    // One call may leave requests waiting, for instance at the output limit of 1 MiB, so process
    // is called until it consumes nothing. The output is copied before sent gives it up.
    for (bool consumed = true; consumed;) {
      EXPECT_TRUE(session.process(1 << 20, &consumed));
      replies.append(session.output(), session.pendingOutput());
      session.sent(session.pendingOutput());
    }
  }
  return replies;
}

// An idle session holds no buffer beyond its strings' inline room.
constexpr size_t IDLE_BUFFERS = 2 * sizeof(std::string);

TEST(SocketServerSessions, BuffersStartSmallGrowForALargeMessageAndShrinkAfter) {
  SocketSession session;
  ASSERT_TRUE(session.start(64, nullptr, nullptr));
  EXPECT_LE(session.bufferedCapacity(), IDLE_BUFFERS);
  // Leaves fid 2 open for writing on datain and fid 3 open for reading on dataout, which the large
  // messages below use.
  std::string replies = feed(session, pack(version(65535)) + pack(attach(1)) +
                                          pack(walk(1, 2, "lg")) + pack(walk(2, 2, "datain")) +
                                          topen(2, styx::OWRITE) + pack(walk(1, 3, "lg")) +
                                          pack(walk(3, 3, "dataout")) + topen(3));
  EXPECT_EQ(session.msize(), 65535u);
  EXPECT_LE(session.bufferedCapacity(), IDLE_BUFFERS);

  // The largest Twrite, arriving in pieces, then the largest Tread.
  const uint32_t most = 65535 - styx::IOHEADERSIZE;
  const std::string big = twrite(2, std::string(most, 'w'));
  for (size_t piece = 0; piece < big.size(); piece += 10000) {
    // Each piece overwrites replies, so after the loop it holds only what the last piece brought,
    // when the message became whole.
    replies = feed(session, big.substr(piece, 10000));
  }
  // An Rwrite is 4 + 1 + 2 + 4 = 11 bytes; the count of bytes written starts at byte 7.
  ASSERT_EQ(replies.size(), 11u);
  EXPECT_EQ(replies[4], styx::Rwrite);
  EXPECT_EQ(replies.substr(7), le32(most));
  EXPECT_LE(session.bufferedCapacity(), IDLE_BUFFERS);
  replies = feed(session, tread(3, most));
  ASSERT_GT(replies.size(), 60000u);
  EXPECT_EQ(sizeField(replies), replies.size());
  EXPECT_EQ(replies[4], styx::Rread);
  EXPECT_LE(session.bufferedCapacity(), IDLE_BUFFERS);
  EXPECT_FALSE(session.partial());
}

// The cap holds across loops: each counts every connection the server holds.
class SocketServerCap : public ::testing::TestWithParam<unsigned> {};

TEST_P(SocketServerCap, ClosesConnectionsBeyondTheLimit) {
  SocketServerOptions o = ServedDevice::loopback();
  o.maxClients = 3;
  o.loops = GetParam();
  ServedDevice served(o);
  std::vector<std::unique_ptr<RawPeer>> held;
  for (size_t i = 0; i < o.maxClients; ++i) {
    held.push_back(std::make_unique<RawPeer>(served.address()));
    // The finished handshake proves that this connection was accepted and holds a slot before the
    // next one is made.
    startSession(*held.back());
  }
  RawPeer refused(served.address());
  EXPECT_TRUE(refused.closedWithin(2s));
  EXPECT_EQ(served.server().clientCount(), 3u);
  // A slot given up is free for the next.
  held.pop_back();
  // The server learns of the close in its own time. Connecting before the count falls to 2 could
  // get this peer refused as well, so up to 200 * 10 ms = 2 s are allowed.
  for (int i = 0; i < 200 && served.server().clientCount() != 2u; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  RawPeer next(served.address());
  startSession(next);
  styx::StyxMessage m;
  std::string keep;
  EXPECT_TRUE(next.transact(walk(1, 2, "msg"), m, keep) && m.type == styx::Rwalk);
}

INSTANTIATE_TEST_SUITE_P(Loops, SocketServerCap, ::testing::Values(1u, 3u));

TEST(SocketServerSessions, ClosesASessionIdlePastTheIdleTimeOut) {
  SocketServerOptions o = ServedDevice::loopback();
  // Only this time-out is shortened; the session is established first, so that the handshake
  // deadline is out of the way.
  o.idleTimeoutMs = 300;
  ServedDevice served(o);
  RawPeer idle(served.address());
  startSession(idle);
  EXPECT_TRUE(idle.closedWithin(5s));
}

// Many clients on several loops, every one reading the process-wide counter:
// each value is handed out once, none is skipped, and each connection keeps
// its own device.
TEST(SocketServerLoops, ServeManyClientsAndKeepTheSharedCounterWhole) {
  SocketServerOptions o = ServedDevice::loopback();
  o.loops = 4;
  o.traceFd = -1;
  ServedDevice served(o);
  EXPECT_EQ(served.server().loopCount(), 4u);
  constexpr int CLIENTS = 24, READS = 40;
  std::vector<std::unique_ptr<SocketConnection>> connections;
  // All connections are made before any thread starts, so the count of 24 is reached with every
  // one of them open at once.
  for (int i = 0; i < CLIENTS; ++i) {
    connections.push_back(std::make_unique<SocketConnection>(served.address()));
  }
  EXPECT_EQ(served.server().clientCount(), static_cast<size_t>(CLIENTS));
  // Sized before the threads start and not resized after. Each thread writes only the elements at
  // its own i, so no lock is needed, and the main thread reads them after the joins.
  std::vector<std::vector<long>> seen(CLIENTS);
  std::vector<std::string> failures(CLIENTS);
  std::vector<std::thread> threads;
  for (int i = 0; i < CLIENTS; ++i) {
    threads.emplace_back([&, i] {
      try {
        vireo::Client client(connections[i].get());
        const std::string mine = "client " + std::to_string(i);
        client.writeAll("util/data", mine);
        for (int r = 0; r < READS; ++r) {
          std::string text;
          client.readAll("inc", text, 64);
          seen[i].push_back(std::stol(text));
        }
        std::string back;
        client.readAll("util/data", back, 64);
        if (back.substr(0, mine.size()) != mine) failures[i] = "device shared: " + back;
      } catch (const std::exception& e) {
        // An exception leaving a thread would end the process, so it is kept as text and checked
        // after the join.
        failures[i] = e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<long> all;
  for (int i = 0; i < CLIENTS; ++i) {
    EXPECT_EQ(failures[i], "") << "client " << i;
    EXPECT_TRUE(std::is_sorted(seen[i].begin(), seen[i].end())) << "client " << i;
    all.insert(all.end(), seen[i].begin(), seen[i].end());
  }
  ASSERT_EQ(all.size(), static_cast<size_t>(CLIENTS * READS));
  std::sort(all.begin(), all.end());
  // Compared with the lowest value seen, as other reads in this process may have moved the counter
  // already. Over 24 * 40 = 960 sorted values, steps of exactly one rule out both repeats and
  // gaps.
  for (size_t k = 1; k < all.size(); ++k) ASSERT_EQ(all[k], all[0] + long(k)) << "at " << k;
}

TEST(SocketServerSessions, ConnectionsWithoutTversionHoldTheirSlotsOnlyUntilTheHandshakeTimeOut) {
  SocketServerOptions o = hostileOptions(-1);
  o.maxClients = 8;
  ServedDevice served(o);
  std::vector<std::unique_ptr<RawPeer>> silent;
  for (size_t i = 0; i < o.maxClients; ++i) {
    silent.push_back(std::make_unique<RawPeer>(served.address()));
    // The attach is what starts each handshake clock; a connection that sent nothing would keep
    // its slot.
    EXPECT_TRUE(silent.back()->send(pack(attach(1))));
  }
  // Refused at once, not left waiting for a slot.
  RawPeer refused(served.address());
  // 300 ms, half the handshake time-out, tells a refusal at once from one put off until a slot
  // comes free.
  EXPECT_TRUE(refused.closedWithin(std::chrono::milliseconds(HANDSHAKE_MS / 2)));
  for (auto& peer : silent) EXPECT_TRUE(peer->closedWithin(5s));
  expectServed(served.address());
}

TEST(TraceOutput, DropsWhatCannotGoAtOnceAndNeverRaisesSigpipe) {
  {
    BlockedOutput full;
    TraceOutput out(full.fd());
    // The descriptor is in blocking mode here, so a plain write would hang; this one must give up
    // and say so.
    EXPECT_FALSE(out.write("666\n", 4));
  }
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  {
    TraceOutput out(fds[1]);
    EXPECT_FALSE(out.write("666\n", 4)) << "no reader: dropped, and the process lives";
  }
  ::close(fds[1]);
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    TraceOutput out(fds[1]);
    EXPECT_TRUE(out.write("222\n", 4));
    // Zeroed and longer than the four bytes read, so the text is terminated for the comparison.
    char line[8] = {};
    EXPECT_EQ(::read(fds[0], line, sizeof line), 4);
    EXPECT_STREQ(line, "222\n");
  }
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(TraceOutput(-1).write("x", 1));
}

TEST(SocketServerLife, StopEndsRunAndClosesEveryConnection) {
  // Held by pointer so that the server can be destroyed in mid-test while both clients are still
  // connected.
  auto served = std::make_unique<ServedDevice>();
  RawPeer idle(served->address());
  SocketConnection connection(served->address());
  vireo::Client client(&connection);
  auto started = sockets::Clock::now();
  served.reset();
  EXPECT_LT(sockets::Clock::now() - started, 2s);
  EXPECT_TRUE(idle.closedWithin(1s));
  std::string into;
  // The client finds out at its next request, as an error of its own type rather than a wait for
  // an answer.
  EXPECT_THROW(client.readAll("msg", into, 100), vireo::NotConnectedError);
}

TEST(SocketServerLife, StopBeforeRunReturnsAtOnce) {
  SocketServer server(ServedDevice::loopback());
  // The stop must be remembered: if it only woke a loop already running, the run below would not
  // return.
  server.stop();
  auto started = sockets::Clock::now();
  server.run();
  EXPECT_LT(sockets::Clock::now() - started, 1s);
}

TEST(SocketServerLife, BindsLoopbackWhenNoHostIsGiven) {
  SocketServerOptions o;
  // No host, and port 0 so that the system picks a free one. Searching backwards from position 0
  // can match only at the start, so this tests a prefix.
  o.address = ":0";
  SocketServer server(o);
  EXPECT_EQ(server.address().rfind("127.0.0.1:", 0), 0u) << server.address();
}

TEST(SocketServerLife, RefusesAnAddressInUse) {
  // Never run: constructing it is enough to hold the address.
  SocketServer first(ServedDevice::loopback());
  SocketServerOptions o;
  o.address = first.address();
  try {
    SocketServer second(o);
    ADD_FAILURE() << "bound twice";
  } catch (const vireo::Error& e) {
    EXPECT_EQ(e.message(), "cannot listen on " + first.address() + ": Address already in use");
  }
}

TEST(SocketServerLife, UnixSocketFiles) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/wicket-server-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  SocketServerOptions o;
  o.address = folder + "/device.sock";

  // A file that is no socket is never replaced.
  { int fd = ::open(o.address.c_str(), O_CREAT | O_WRONLY, 0600); ::close(fd); }
  EXPECT_THROW(SocketServer{o}, vireo::Error);
  struct stat st;
  ASSERT_EQ(::stat(o.address.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ::unlink(o.address.c_str());

  {
    // Constructed but not run, which is enough for a second server to find the path in use.
    SocketServer live(o);
    // One that a server still answers on is not taken over.
    EXPECT_THROW(SocketServer{o}, vireo::Error);
    {
      // One left by a server that is gone is.
      sockets::Endpoint e = sockets::resolveAddress(o.address, false).front();
      ::unlink(o.address.c_str());
      // Binding creates the socket file, and closing the descriptor does not remove it. What
      // remains is a path on which nobody listens, as after a crash.
      int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_EQ(::bind(stale, e.address(), e.length), 0);
      ::close(stale);
    }
    SocketServer replacement(o);
    std::thread t([&] { replacement.run(); });
    expectServed(o.address);
    // stop comes before join, since run returns only once it is told to stop.
    replacement.stop();
    t.join();
  }
  // Both servers are gone by now and must have left no file behind; the folder could not be
  // removed otherwise.
  EXPECT_NE(::stat(o.address.c_str(), &st), 0);
  ::rmdir(folder.c_str());
}

}  // namespace

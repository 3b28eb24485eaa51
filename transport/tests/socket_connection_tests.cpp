// SocketConnection against scripted peers: what it sends to negotiate, the
// answers it refuses, framing of replies however they arrive, peers that
// close or fall silent, and addresses it cannot use.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "client/vireo.h"
#include "transport/socket_connection.h"
#include "transport/tests/socket_test_support.h"
#include "wire/styx.h"

namespace {

using namespace sockettest;
using namespace std::chrono_literals;

// A version message carries NOTAG, as it comes before any tag is in use. The defaults make a good
// answer, and a case changes only what it tests.
std::string rversion(uint32_t msize, const char* text = "9P2000") {
  styx::StyxMessage m;
  m.type = styx::Rversion;
  m.tag = styx::NOTAG;
  m.msize = msize;
  m.version = text;
  return pack(m);
}

// The packed size is 9 bytes plus the text: 7 of header and 2 for the string's length. Tag 1 is
// the tag of the requests below, so the reply fits them.
std::string rerror(const char* text, uint16_t tag = 1) {
  styx::StyxMessage m;
  m.type = styx::Rerror;
  m.tag = tag;
  m.ename = text;
  return pack(m);
}

std::string rclunk() {
  styx::StyxMessage m;
  m.type = styx::Rclunk;
  m.tag = 1;
  return pack(m);
}

// Serves as a small request of 11 bytes. No peer here looks at the fid, so 5 need not be open.
std::string tclunk() {
  styx::StyxMessage m;
  m.type = styx::Tclunk;
  m.tag = 1;
  m.fid = 5;
  return pack(m);
}

std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const vireo::Error& e) {
    return e.message();
  }
  return "no error";
}

TEST(SocketConnectionNegotiation, SendsTversionAndTakesTheServersMsize) {
  std::string seen;
  FakeServer peer([&](int fd) {
    // Written before the peer answers, and the connection's constructor returns only after that
    // answer, so the checks below find it complete.
    seen = FakeServer::readRequest(fd);
    FakeServer::write(fd, rversion(8192));
    // Keeps the peer's end open until the client closes, so isConnected is not looked at on a
    // socket the peer has already dropped.
    FakeServer::awaitClose(fd);
  });
  {
    SocketConnection connection(peer.address());
    EXPECT_TRUE(connection.isConnected());
    EXPECT_EQ(connection.maxMessage(), 8192u);
    EXPECT_EQ(connection.name(), peer.address());
  }
  styx::StyxMessage m;
  ASSERT_GT(seen.size(), 4u);
  // A result of 0 means that the bytes were no well-formed message.
  ASSERT_NE(styx::unpackMessage(reinterpret_cast<uint8_t*>(&seen[0]),
                                static_cast<uint16_t>(seen.size()), m),
            0);
  EXPECT_EQ(m.type, styx::Tversion);
  EXPECT_EQ(m.tag, styx::NOTAG);
  // The client offers 65535 and the server answers 8192: the smaller one counts afterwards.
  EXPECT_EQ(m.msize, 65535u);
  EXPECT_STREQ(m.version, "9P2000");
}

struct RefusedAnswer {
  const char* what;
  std::string answer;
  const char* expected;  // part of the error's message
  bool hangUp = false;   // close right after the answer
};

// Found by GoogleTest through the type's namespace; without it a failing case would be printed as
// raw bytes.
void PrintTo(const RefusedAnswer& c, std::ostream* os) { *os << c.what; }

class SocketConnectionRefuses : public ::testing::TestWithParam<RefusedAnswer> {};

TEST_P(SocketConnectionRefuses, TheAnswerToTversion) {
  const RefusedAnswer& c = GetParam();
  FakeServer peer([&](int fd) {
    FakeServer::readRequest(fd);
    FakeServer::write(fd, c.answer);
    // With the peer still there, the refusal has to come from the answer itself or from the
    // time-out, and not from a closed socket.
    if (!c.hangUp) FakeServer::awaitClose(fd);
  });
  auto started = sockets::Clock::now();
  std::string message = messageOf([&] { SocketConnection connection(peer.address(), 2000); });
  EXPECT_NE(message.find(c.expected), std::string::npos) << message;
  // The thrown error is also kept as the library's last error, with the same text and -1 as its
  // code.
  EXPECT_EQ(vireo::lastError().message(), message);
  EXPECT_EQ(vireo::lastError().code(), -1);
  EXPECT_LT(sockets::Clock::now() - started, 5s);
}

// The size limits are tried one step outside: 65536 above the 65535 asked and 255 below the least
// 256. The malformed body has a size field that fits its 13 bytes (4 + 7 + 2), so it passes the
// framing and fails only when unpacked. A good answer is 19 bytes long, and the closed one stops
// after 9. The silent case writes nothing and so needs the full time-out.
INSTANTIATE_TEST_SUITE_P(
    Answers, SocketConnectionRefuses,
    ::testing::Values(
        RefusedAnswer{"dialect", rversion(8192, "9P2000.u"), "speaks version \"9P2000.u\""},
        RefusedAnswer{"unknown", rversion(8192, "unknown"),
                      "does not speak 9P2000: it answered version \"unknown\""},
        RefusedAnswer{"9P2000.L", rversion(8192, "9P2000.L"), "speaks version \"9P2000.L\""},
        RefusedAnswer{"Rlerror", le32(11) + std::string("\x07\xff\xff\x5f\0\0\0", 7),
                      "speaks 9P2000.L, not 9P2000"},
        RefusedAnswer{"empty version", rversion(8192, ""), "speaks version \"\""},
        RefusedAnswer{"larger msize", rversion(65536), "msize 65536, above the 65535 asked"},
        RefusedAnswer{"huge msize", rversion(0xFFFFFFFFu), "above the 65535 asked"},
        RefusedAnswer{"tiny msize", rversion(255), "msize 255, below the least usable 256"},
        RefusedAnswer{"zero msize", rversion(0), "below the least usable"},
        RefusedAnswer{"Rerror", rerror("no versions here", styx::NOTAG),
                      "refused version 9P2000: no versions here"},
        RefusedAnswer{"wrong type", rclunk(), "has type 121"},
        RefusedAnswer{"size field 3", le32(3), "reply of 3 bytes"},
        RefusedAnswer{"size field 70000", le32(70000) + std::string(100, 'x'),
                      "reply of 70000 bytes"},
        RefusedAnswer{"malformed body", le32(13) + std::string("\x65\xff\xff\0\x20\0\0", 7) +
                                            std::string("\x09\0", 2),
                      "malformed answer to Tversion"},
        RefusedAnswer{"closed mid-answer", rversion(8192).substr(0, 9),
                      "closed the connection before answering", true},
        RefusedAnswer{"silence", std::string(), "timed out after 2000 ms"}),
    [](const ::testing::TestParamInfo<RefusedAnswer>& param) {
      // GoogleTest takes only letters, digits and underscores in these names and needs them to be
      // unique: "9P2000.L" becomes "9P2000_L".
      std::string name = param.param.what;
      for (char& ch : name) {
        // isalnum is undefined for negative values other than EOF, so the char is made unsigned
        // first.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(SocketConnectionAddress, RefusesWhatItCannotUse) {
  // A port that was free a moment ago: nothing listens there.
  std::string freePort;
  {
    SocketServerOptions o;
    // Port 0 lets the system choose a free one. The probe is destroyed at the end of the block,
    // which leaves its port without a listener.
    o.address = "127.0.0.1:0";
    SocketServer probe(o);
    freePort = probe.address();
  }
  // 65536 is one past the largest port. The .invalid domain is reserved and does not resolve. A
  // path of 201 characters is longer than a Unix socket address can hold.
  const struct {
    std::string address;
    const char* expected;
  } cases[] = {
      {"", "bad socket address \"\": empty"},
      {"localhost", "expected host:port or a socket path"},
      {"localhost:", "port must be a number"},
      {"localhost:65536", "port must be a number"},
      {"localhost:http", "port must be a number"},
      {"[::1:5640", "missing ']'"},
      {"[::1]5640", "missing port"},
      {"no-such-host.invalid:5640", "cannot resolve \"no-such-host.invalid:5640\""},
      {freePort, "Connection refused"},
      {"/nonexistent/wicket.sock", "cannot connect to /nonexistent/wicket.sock"},
      {"/" + std::string(200, 'p'), "socket path too long"},
  };
  for (const auto& c : cases) {
    // The constructor does the parsing, resolving and connecting, so each kind of failure shows
    // without a request being sent.
    std::string message = messageOf([&] { SocketConnection connection(c.address, 2000); });
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.address << ": " << message;
  }
}

// A peer that negotiates, then plays the script on each request it reads.
class ScriptedPeer {
 public:
  // Both arguments are copied into the lambda, which can still run after this constructor has
  // returned.
  explicit ScriptedPeer(std::function<void(int fd)> afterVersion, uint32_t msize = 8192)
      : peer_([afterVersion, msize](int fd) {
          FakeServer::readRequest(fd);
          FakeServer::write(fd, rversion(msize));
          afterVersion(fd);
        }) {}
  const std::string& address() const { return peer_.address(); }

 private:
  FakeServer peer_;
};

// Does one exchange in the order the connection needs: send, take the size field, take the rest,
// end the reply. The result is the whole reply with its size field. An error from any step goes to
// the caller.
std::string transact(SocketConnection& c, std::string request) {
  uint32_t count = static_cast<uint32_t>(request.size());
  c.transmit(request, count);
  std::string reply;
  uint32_t four = 4;
  c.receive(reply, four);
  // The size field counts its own four bytes, which have already been taken.
  uint32_t rest = sizeField(reply) - 4;
  c.receive(reply, rest);
  c.endReply();
  return reply;
}

TEST(SocketConnectionFraming, AssemblesARepliesThatArriveByteByByte) {
  const std::string reply = rerror("slowly but surely");
  ScriptedPeer peer([&](int fd) {
    FakeServer::readRequest(fd);
    // The reply is 26 bytes in as many writes with a pause after each, so a single read from the
    // socket seldom holds more than a byte. receive must go on until it has the full count.
    for (char ch : reply) {
      FakeServer::write(fd, std::string(1, ch));
      std::this_thread::sleep_for(1ms);
    }
    FakeServer::awaitClose(fd);
  });
  SocketConnection connection(peer.address());
  EXPECT_EQ(transact(connection, tclunk()), reply);
}

TEST(SocketConnectionFraming, EndReplySkipsWhatWasNotReceived) {
  const std::string first = rerror("read only in part");
  ScriptedPeer peer([&](int fd) {
    // Waits for each request before answering, so a reply cannot reach the client ahead of its
    // request.
    FakeServer::readRequest(fd);
    FakeServer::write(fd, first);
    FakeServer::readRequest(fd);
    FakeServer::write(fd, rclunk());
    FakeServer::readRequest(fd);
    FakeServer::write(fd, rclunk());
    FakeServer::awaitClose(fd);
  });
  SocketConnection connection(peer.address());

  std::string request = tclunk();
  uint32_t count = static_cast<uint32_t>(request.size());
  connection.transmit(request, count);
  std::string got;
  uint32_t four = 4;
  connection.receive(got, four);
  uint32_t two = 2;
  connection.receive(got, two);
  // Two calls of 4 and 2 bytes have taken 6 of the 26, so 20 are still to come.
  EXPECT_EQ(got, first.substr(0, 6));
  // Without this skip, the next size field would be read from the middle of the error text.
  connection.endReply();
  EXPECT_EQ(transact(connection, tclunk()), rclunk());

  // A reply left unfinished without endReply is skipped by the next request.
  request = tclunk();
  count = static_cast<uint32_t>(request.size());
  connection.transmit(request, count);
  // receive appends, so the earlier six bytes would otherwise stay in front.
  got.clear();
  connection.receive(got, four);
  // Asking past the end of the reply gives the rest and no more.
  uint32_t many = 1000;
  connection.receive(got, many);
  // An Rclunk has 7 bytes, 3 of them behind the size field, so the count of 1000 comes back as 3.
  EXPECT_EQ(many, rclunk().size() - 4);
  EXPECT_EQ(got, rclunk());
}

// Replies written together are read ahead in small pieces: each is taken
// whole wherever the pieces fall, a long one partly from what was read
// ahead and the rest straight into the caller's memory.
TEST(SocketConnectionFraming, RepliesWrittenTogetherAreTakenApartWhereverTheyFall) {
  // 309 bytes, then one across the first 512, one longer than 512 and a
  // short one behind it.
  const std::vector<std::string> replies = {rerror(std::string(300, 'a').c_str()),
                                            rerror(std::string(400, 'b').c_str()),
                                            rerror(std::string(1500, 'c').c_str()),
                                            rerror("d")};
  ScriptedPeer peer([&](int fd) {
    // All four requests are read before anything is answered, so the replies can go out in a
    // single write.
    for (size_t i = 0; i < replies.size(); ++i) FakeServer::readRequest(fd);
    std::string all;
    for (const std::string& r : replies) all += r;
    // The replies start at bytes 0, 309, 718 and 2227 of the 2237 written, so the second lies
    // across byte 512 and the third is too long for one piece.
    FakeServer::write(fd, all);
    FakeServer::awaitClose(fd);
  });
  SocketConnection connection(peer.address());
  std::string batch;
  for (size_t i = 0; i < replies.size(); ++i) batch += tclunk();
  uint32_t count = static_cast<uint32_t>(batch.size());
  // Four requests go out in one transmit, and their replies are then taken one after another with
  // no request between them.
  connection.transmit(batch, count);
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    std::string got;
    uint32_t four = 4;
    connection.receive(got, four);
    ASSERT_EQ(sizeField(got), replies[i].size());
    // receiveInto writes to memory that must already be there, unlike receive, which makes the
    // string grow.
    std::string rest(replies[i].size() - 4, '\0');
    uint32_t n = static_cast<uint32_t>(rest.size());
    connection.receiveInto(reinterpret_cast<uint8_t*>(&rest[0]), n);
    // Nothing of this reply is left, so this must not touch the following one, which may already
    // have been read ahead.
    connection.endReply();
    EXPECT_EQ(n, rest.size());
    EXPECT_EQ(got + rest, replies[i]);
  }
  EXPECT_TRUE(connection.isConnected());
}

TEST(SocketConnectionFraming, RefusesAReplyLargerThanTheNegotiatedMsize) {
  ScriptedPeer peer(
      [](int fd) {
        FakeServer::readRequest(fd);
        // The frame is honest, 4 bytes and 996 more, and would be allowed under 65535. Only the
        // 512 agreed on for this connection rules it out.
        FakeServer::write(fd, le32(1000) + std::string(996, 'x'));
        FakeServer::awaitClose(fd);
      },
      512);
  SocketConnection connection(peer.address());
  EXPECT_EQ(messageOf([&] { transact(connection, tclunk()); }),
            "reply of 1000 bytes from " + peer.address() + " is outside 7..512");
  // The rest of the reply is still in the stream, so no later size field could be found, and the
  // connection ends.
  EXPECT_FALSE(connection.isConnected());
}

TEST(SocketConnectionLoss, APeerThatClosesLeavesItNotConnected) {
  // The script returns after one request, which closes the peer's end without a reply.
  ScriptedPeer peer([](int fd) { FakeServer::readRequest(fd); });
  SocketConnection connection(peer.address());
  EXPECT_EQ(messageOf([&] { transact(connection, tclunk()); }), "not connected");
  EXPECT_FALSE(connection.isConnected());
  // From then on, every operation says so, without touching the socket.
  std::string request = tclunk();
  uint32_t count = static_cast<uint32_t>(request.size());
  EXPECT_THROW(connection.transmit(request, count), vireo::NotConnectedError);
  std::string into = "kept";
  uint32_t four = 4;
  EXPECT_THROW(connection.receive(into, four), vireo::NotConnectedError);
  // A receive that throws leaves the caller's string as it was.
  EXPECT_EQ(into, "kept");
  // endReply may be called on a lost connection, so code that cleans up after an error need not
  // check first.
  EXPECT_NO_THROW(connection.endReply());
}

TEST(SocketConnectionLoss, WritingToAClosedPeerRaisesNoSignal) {
  ScriptedPeer peer([](int) {});
  SocketConnection connection(peer.address());
  // Gives the peer's close time to arrive before the first write.
  std::this_thread::sleep_for(50ms);
  // The first write may still be accepted locally; the peer's reset then
  // fails a later one, which must be an error and not SIGPIPE.
  std::string big(60000, 'x');
  // The loop ends at the first throw. A hundred rounds of 60000 bytes are far more than one write
  // that is still accepted locally, so the failure has time to show.
  EXPECT_THROW(
      {
        for (int i = 0; i < 100; ++i) {
          std::string bytes = big;
          uint32_t count = static_cast<uint32_t>(bytes.size());
          connection.transmit(bytes, count);
        }
      },
      vireo::NotConnectedError);
}

TEST(SocketConnectionLoss, ASilentPeerTimesOutAfterHalfAReply) {
  ScriptedPeer peer([](int fd) {
    FakeServer::readRequest(fd);
    // Sends 8 of 23 bytes: the size field arrives whole, so the time runs out while the rest of
    // the reply is awaited.
    FakeServer::write(fd, rerror("never finished").substr(0, 8));
    FakeServer::awaitClose(fd);
  });
  SocketConnection connection(peer.address(), 300);
  EXPECT_EQ(connection.timeoutMs(), 300);
  auto started = sockets::Clock::now();
  std::string reply;
  EXPECT_EQ(messageOf([&] { reply = transact(connection, tclunk()); }),
            "timed out after 300 ms waiting for " + peer.address());
  auto spent = sockets::Clock::now() - started;
  // The lower bound shows that the call really waited; the 10 ms below 300 leave room for rounding
  // in the clocks.
  EXPECT_GE(spent, 290ms);
  EXPECT_LT(spent, 5s);
  // Half a reply has been taken, and its rest could still arrive and be read as the next answer,
  // so the connection is given up and later requests fail at once.
  EXPECT_FALSE(connection.isConnected());
  std::string request = tclunk();
  uint32_t count = static_cast<uint32_t>(request.size());
  EXPECT_THROW(connection.transmit(request, count), vireo::NotConnectedError);
}

}  // namespace

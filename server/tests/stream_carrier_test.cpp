// The stream carrier: frames gathered from any chunking, replies written in
// order, garbage dropped up to the next request's header, broken frames ended
// by a pause on the line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/stream_carrier.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pack(styx::StyxMessage m) {
  Bytes bytes(styx::messageSize(m));
  EXPECT_EQ(styx::packMessage(m, bytes.data(), bytes.size()), bytes.size());
  return bytes;
}

styx::StyxMessage request(uint8_t type, uint32_t fid = 0) {
  styx::StyxMessage m;
  m.type = type;
  m.tag = 3;
  m.fid = fid;
  return m;
}

Bytes versionRequest(uint32_t msize) {
  styx::StyxMessage m = request(styx::Tversion);
  m.tag = styx::NOTAG;
  m.msize = msize;
  m.version = "9P2000";
  return pack(m);
}

Bytes attachRequest() {
  styx::StyxMessage m = request(styx::Tattach, 1);
  m.afid = styx::NOFID;
  m.uname = "nobody";
  m.aname = "";
  return pack(m);
}

Bytes walkRequest(const char* name) {
  styx::StyxMessage m = request(styx::Twalk, 1);
  m.newfid = 2;
  m.nwname = 1;
  m.wname[0] = name;
  return pack(m);
}

Bytes openRequest() {
  styx::StyxMessage m = request(styx::Topen, 2);
  m.mode = styx::OREAD;
  return pack(m);
}

Bytes readRequest(uint32_t count) {
  styx::StyxMessage m = request(styx::Tread, 2);
  m.count = count;
  return pack(m);
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// One reply frame per line, as type and tag, so that a wrong split, a
// reply too many or one too few shows at a glance.
std::string framesOf(const Bytes& out) {
  std::string text;
  for (size_t at = 0; at + 7 <= out.size();) {
    const uint32_t size = out[at] | out[at + 1] << 8 | out[at + 2] << 16 | uint32_t(out[at + 3]) << 24;
    if (size < 7 || at + size > out.size()) return text + "broken frame";
    text += std::to_string(out[at + 4]) + " ";
    at += size;
  }
  return text;
}

// A server with one text file, carried over a stream whose output is kept.
class Carried {
 public:
  explicit Carried(uint32_t capacity = 1024) : buffer_(capacity) {
    EXPECT_EQ(orlop::serverInit(&server_, nullptr, orlop::carrierSink, &carrier_), 0);
    EXPECT_NE(orlop::createTextFile(&server_, nullptr, "msg", "some text"), nullptr);
    EXPECT_EQ(orlop::carrierInit(&carrier_, &server_, buffer_.data(), capacity, write, this), 0);
  }
  ~Carried() { orlop::serverRelease(&server_); }
  Carried(const Carried&) = delete;
  Carried& operator=(const Carried&) = delete;

  long feed(const Bytes& bytes, uint32_t nowMs = 0) {
    return orlop::carrierInput(&carrier_, bytes.data(), bytes.size(), nowMs);
  }
  Bytes out;
  int stopAfterWrites = -1;  // writes that go through before one asks to stop
  orlop::StreamCarrier carrier_;
  orlop::StyxServer server_;

 private:
  static int write(void* context, const uint8_t* bytes, size_t length) {
    auto* self = static_cast<Carried*>(context);
    self->out.insert(self->out.end(), bytes, bytes + length);
    return self->stopAfterWrites >= 0 && --self->stopAfterWrites < 0 ? 1 : 0;
  }
  Bytes buffer_;
};

const Bytes session = join({versionRequest(8192), attachRequest(), walkRequest("msg"),
                            openRequest(), readRequest(100)});
const std::string sessionReplies = "101 105 111 113 117 ";

TEST(StreamCarrier, EverySplitIntoTwoOrThreePiecesGivesTheSameReplies) {
  Bytes whole;
  {
    Carried c;
    EXPECT_EQ(c.feed(session), long(session.size()));
    whole = c.out;
    EXPECT_EQ(framesOf(whole), sessionReplies);
  }
  const size_t n = session.size();
  for (size_t first = 0; first <= n; ++first) {
    for (size_t second = first; second <= n; ++second) {
      Carried c;
      c.feed(Bytes(session.begin(), session.begin() + long(first)));
      c.feed(Bytes(session.begin() + long(first), session.begin() + long(second)));
      c.feed(Bytes(session.begin() + long(second), session.end()));
      ASSERT_EQ(c.out, whole) << "cut at " << first << " and " << second;
      ASSERT_FALSE(orlop::carrierPartial(&c.carrier_));
    }
  }
  Carried c;
  for (uint8_t byte : session) c.feed(Bytes{byte});
  EXPECT_EQ(c.out, whole) << "byte by byte";
}

TEST(StreamCarrier, ReplyPiecesAreWrittenInOrderWithinTheNegotiatedSize) {
  Carried c(512);
  EXPECT_EQ(c.server_.maxMessage, 512u) << "Tversion may not offer more than a frame holds";
  c.feed(join({versionRequest(8192), attachRequest(), walkRequest("msg"), openRequest(),
               readRequest(60000)}));
  ASSERT_EQ(framesOf(c.out), sessionReplies);
  const std::string text(c.out.end() - 9, c.out.end());
  EXPECT_EQ(text, "some text");
  const uint8_t rversion[] = {19, 0, 0, 0, 101, 0xFF, 0xFF, 0, 2, 0, 0};  // msize 512
  EXPECT_TRUE(std::equal(rversion, rversion + sizeof rversion, c.out.begin()));
}

TEST(StreamCarrier, GarbageIsDroppedUpToTheNextRequestsHeader) {
  const struct {
    const char* what;
    Bytes bytes;
  } garbage[] = {
      {"size 0", {0, 0, 0, 0}},
      {"size 6", {6, 0, 0, 0, 100, 0}},
      {"one past the capacity", {0x01, 0x04, 0, 0}},
      {"size 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF}},
      {"text", {'h', 'e', 'l', 'l', 'o', '\n'}},
      {"a reply's type", {11, 0, 0, 0, 121, 3, 0}},
      {"Terror", {11, 0, 0, 0, 106, 3, 0}},
      {"a Tclunk of 12 bytes", {12, 0, 0, 0, 120, 3, 0}},
      {"a Tread of 24 bytes", {24, 0, 0, 0, 116, 3, 0}},
      {"a Twalk of 16 bytes", {16, 0, 0, 0, 110, 3, 0}},
      // A header's bytes are looked through for one beginning inside them.
      {"a size that is a type", {100, 0, 0, 0, 9, 0, 0}},
  };
  for (const auto& g : garbage) {
    SCOPED_TRACE(g.what);
    for (bool whole : {true, false}) {
      SCOPED_TRACE(whole ? "in one piece" : "a byte at a time");
      Carried c;
      const Bytes line = join({g.bytes, attachRequest(), walkRequest("msg")});
      long result = 0;
      if (whole) {
        result = c.feed(line, 1000);
      } else {
        for (uint8_t byte : line) {
          const long one = c.feed(Bytes{byte}, 1000);
          if (one == orlop::CARRIER_GARBAGE) result = one;
        }
      }
      EXPECT_EQ(result, orlop::CARRIER_GARBAGE);
      // No pause needed: the requests right behind the garbage are served.
      EXPECT_EQ(framesOf(c.out), "105 111 ");
      EXPECT_EQ(c.carrier_.lostSync, 1u);
      EXPECT_EQ(c.carrier_.unreadable, 0u);
    }
  }
}

TEST(StreamCarrier, APauseEndsDroppingAndTheNextByteStartsAFrame) {
  Carried c;
  // Garbage that ends in a prefix of a header: dropping goes on into the
  // attach, which a pause then restarts from its first byte.
  const Bytes attach = attachRequest();
  EXPECT_EQ(c.feed(join({{0xFF, 0xFF, 0xFF, 0xFF}, Bytes(attach.begin(), attach.begin() + 3)}), 1000),
            orlop::CARRIER_GARBAGE);
  EXPECT_EQ(c.feed(attach, 1000 + orlop::CARRIER_QUIET_MS), long(attach.size()));
  EXPECT_EQ(framesOf(c.out), "105 ");
}

TEST(StreamCarrier, AFrameStalledAfterItsHeaderGoesOnUnlessARequestFollows) {
  // A serial adapter that stalls inside a frame for longer than the pause,
  // at every point of a Tread; and a host that gave the frame up there and
  // sends the request anew.
  const Bytes read = readRequest(100);
  for (size_t cut = 1; cut < read.size(); ++cut) {
    for (bool anew : {false, true}) {
      SCOPED_TRACE(std::to_string(cut) + (anew ? ", sent anew" : ", going on"));
      Carried c;
      c.feed(join({versionRequest(8192), attachRequest(), walkRequest("msg"), openRequest()}), 0);
      c.out.clear();
      c.feed(Bytes(read.begin(), read.begin() + long(cut)), 10);
      const Bytes after = anew ? read : Bytes(read.begin() + long(cut), read.end());
      c.feed(join({after, walkRequest("msg")}), 10 + 250);
      // A header not yet whole, or a frame short of less than a header,
      // is ended by the pause; the rest of it then holds no request's
      // header, and the walk after it is found.
      const bool lost = !anew && (cut < styx::HEADERSIZE || read.size() - cut < styx::HEADERSIZE);
      EXPECT_EQ(framesOf(c.out), lost ? "107 " : "117 107 ") << "the walk reuses fid 2: Rerror";
    }
  }
}

TEST(StreamCarrier, AfterTversionNoFrameMayPassTheNegotiatedSize) {
  Carried c;
  c.feed(join({versionRequest(300), attachRequest()}));
  EXPECT_EQ(framesOf(c.out), "101 105 ");
  styx::StyxMessage m = request(styx::Twrite, 1);
  const std::string data(290, 'x');
  m.count = uint32_t(data.size());
  m.data = reinterpret_cast<const uint8_t*>(data.data());
  EXPECT_EQ(c.feed(pack(m)), orlop::CARRIER_GARBAGE) << "313 bytes after msize 300";
}

TEST(StreamCarrier, APauseEndsAFrameBegunAndNeverFinished) {
  const Bytes attach = attachRequest();
  for (size_t cut : {size_t(1), size_t(4), attach.size() - 1}) {
    SCOPED_TRACE(cut);
    Carried c;
    c.feed(Bytes(attach.begin(), attach.begin() + long(cut)), 50);
    EXPECT_TRUE(orlop::carrierPartial(&c.carrier_));
    c.feed(attach, 50 + orlop::CARRIER_QUIET_MS);
    EXPECT_EQ(framesOf(c.out), "105 ");
    EXPECT_FALSE(orlop::carrierPartial(&c.carrier_));
  }
  // Without a pause the rest completes it, across a wrap of the clock.
  Carried c;
  c.feed(Bytes(attach.begin(), attach.begin() + 5), 0xFFFFFFF0u);
  c.feed(Bytes(attach.begin() + 5, attach.end()), 0x10u);
  EXPECT_EQ(framesOf(c.out), "105 ");
}

TEST(StreamCarrier, AFrameTheServerCannotReadIsDroppedAloneWithoutAPause) {
  const Bytes unknownType = {9, 0, 0, 0, 99, 1, 0, 0, 0};
  const Bytes lineAfter = join({unknownType, attachRequest()});
  {
    Carried c;
    EXPECT_EQ(c.feed(lineAfter, 10), orlop::CARRIER_GARBAGE);
    EXPECT_EQ(framesOf(c.out), "105 ");
  }
  // A request of a known type and size whose fields do not decode.
  {
    Carried c;
    const Bytes badVersion = {13, 0, 0, 0, 100, 0xFF, 0xFF, 0, 4, 0, 0, 9, 0};
    EXPECT_EQ(c.feed(join({badVersion, attachRequest()}), 10), orlop::CARRIER_GARBAGE);
    EXPECT_EQ(framesOf(c.out), "105 ");
    EXPECT_EQ(c.carrier_.unreadable, 1u);
    EXPECT_EQ(c.carrier_.lostSync, 0u);
  }
  // A line that closes on it serves nothing after it: not even what a stop
  // would have held back (an unreadable frame writes nothing, asks nothing).
  Carried c;
  c.carrier_.stopAtUnreadable = true;
  c.stopAfterWrites = 0;
  EXPECT_EQ(c.feed(lineAfter, 10), orlop::CARRIER_GARBAGE);
  EXPECT_EQ(framesOf(c.out), "");
  EXPECT_EQ(c.server_.fidCount, 0u) << "the Tattach took effect";
}

TEST(StreamCarrier, AWriterThatIsFullStopsTheCarrierAfterTheCurrentReply) {
  Carried c;
  c.stopAfterWrites = 0;  // the Rattach asks to stop
  const Bytes twoRequests = join({attachRequest(), walkRequest("msg")});
  const long taken = c.feed(twoRequests);
  EXPECT_EQ(taken, long(attachRequest().size()));
  EXPECT_EQ(framesOf(c.out), "105 ");
  c.stopAfterWrites = -1;
  c.feed(Bytes(twoRequests.begin() + taken, twoRequests.end()));
  EXPECT_EQ(framesOf(c.out), "105 111 ");
}

TEST(StreamCarrier, RefusesABufferTooSmallForTheSmallestMessageSize) {
  orlop::StyxServer server;
  orlop::StreamCarrier carrier;
  uint8_t buffer[orlop::MIN_MSIZE];
  EXPECT_EQ(orlop::carrierInit(&carrier, &server, buffer, orlop::MIN_MSIZE - 1, nullptr, nullptr), -1);
  EXPECT_EQ(orlop::carrierInit(&carrier, &server, buffer, orlop::MIN_MSIZE, nullptr, nullptr), 0);
  EXPECT_EQ(orlop::carrierInput(&carrier, nullptr, 5, 0), 0);
}

}  // namespace

// The tap's reassembly of messages from transmits and reply pieces, its
// round trips and counts, and a reply that is no message.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/tap.h"
#include "wire/styx.h"

namespace {

using Clock = vireo::Tap::Clock;

std::string packed(const styx::StyxMessage& m) {
  std::string bytes(styx::messageSize(m), '\0');
  styx::packMessage(m, reinterpret_cast<uint8_t*>(&bytes[0]), bytes.size());
  return bytes;
}

std::string clunk(uint16_t tag, uint32_t fid) {
  styx::StyxMessage m;
  m.type = styx::Tclunk;
  m.tag = tag;
  m.fid = fid;
  return packed(m);
}

std::string rclunk(uint16_t tag) {
  styx::StyxMessage m;
  m.type = styx::Rclunk;
  m.tag = tag;
  return packed(m);
}

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The lines without their time and round trip.
struct Lines {
  std::vector<std::string> seen;
  // The lambda keeps a pointer to this Lines, so the object must stay in place while a tap can
  // still call the sink. Each line opens with an arrow and a space, three characters in all.
  vireo::Tap::Sink sink() {
    return [this](const char* line, size_t length) {
      std::string s(line, length);
      const size_t time = s.find(' ', 3);
      // Takes out the time and the space after it: in "-> 0.001 Tclunk" that space is at 8, so 6
      // characters go from index 3 and "-> Tclunk" is left.
      s.erase(3, time - 2);
      const size_t rtt = s.find(" (");
      if (rtt != std::string::npos) s.erase(rtt);
      seen.push_back(s);
    };
  }
};

TEST(Tap, MessagesAreCutFromTransmitsWhateverTheirSplit) {
  vireo::Tap tap;
  Lines lines;
  tap.setTrace(lines.sink());
  const std::string both = clunk(1, 10) + clunk(2, 11);
  tap.sent(bytesOf(both), both.size());
  const std::string third = clunk(3, 12);
  // A Tclunk takes 11 bytes (size 4, type 1, tag 2, fid 4), so this cut falls between type and
  // tag, and the tap has to keep 5 bytes until the other 6 arrive.
  tap.sent(bytesOf(third), 5);
  tap.sent(bytesOf(third) + 5, third.size() - 5);
  // A reply in pieces, as a client reads its size, head and body.
  const std::string reply = rclunk(2);
  tap.received(bytesOf(reply), 4);
  tap.received(bytesOf(reply) + 4, reply.size() - 4);
  tap.replyEnded();
  EXPECT_EQ(lines.seen, (std::vector<std::string>{"-> Tclunk tag 1 fid 10", "-> Tclunk tag 2 fid 11",
                                                  "-> Tclunk tag 3 fid 12", "<- Rclunk tag 2"}));
  const vireo::TapStats s = tap.stats();
  EXPECT_EQ(s.requests, 3u);
  EXPECT_EQ(s.replies, 1u);
  // All three requests go out before the one reply, so the peak stays 3 although tag 2 has been
  // answered.
  EXPECT_EQ(s.maxInFlight, 3u);
  EXPECT_EQ(s.bytesSent, 3 * third.size());
  EXPECT_EQ(s.bytesReceived, reply.size());
}

TEST(Tap, RoundTripsMatchRepliesToTheirTagsInAnyOrder) {
  const Clock::time_point t0 = Clock::now();
  vireo::Tap tap(t0);
  const std::string first = clunk(1, 10), second = clunk(2, 11);
  tap.sent(bytesOf(first), first.size(), t0);
  // Both requests leave at t0, so each reply's offset from t0 is its round trip, whatever the real
  // clock does meanwhile.
  tap.sent(bytesOf(second), second.size(), t0);
  for (uint16_t tag : {uint16_t(2), uint16_t(1)}) {
    const std::string reply = rclunk(tag);
    tap.received(bytesOf(reply), reply.size());
    tap.replyEnded(t0 + std::chrono::microseconds(tag == 2 ? 100 : 1000));
  }
  const vireo::TapStats s = tap.stats();
  EXPECT_DOUBLE_EQ(s.rttMin, 100e-6);
  EXPECT_DOUBLE_EQ(s.rttMax, 1000e-6);
  // A percentile is its bucket's upper edge: at most 1/16 of an octave up.
  EXPECT_GE(s.rttP50, 100e-6);
  // Caps the median at 109.05 microseconds, which rules out the 1000 microsecond trip.
  EXPECT_LE(s.rttP50, 100e-6 * 1.0905);
  EXPECT_DOUBLE_EQ(s.rttP99, 1000e-6);
  EXPECT_EQ(s.errors, 0u);
}

TEST(Tap, AReplyThatIsNoMessageIsShownAndCounted) {
  vireo::Tap tap;
  Lines lines;
  tap.setTrace(lines.sink());
  // As long as a size field and no longer; read little-endian, these four bytes give 759714643,
  // far too large for a message.
  const std::string banner = "SSH-";
  tap.received(bytesOf(banner), banner.size());
  tap.broken();
  ASSERT_EQ(lines.seen.size(), 1u);
  EXPECT_EQ(lines.seen[0].compare(0, 13, "<- malformed:"), 0) << lines.seen[0];
  EXPECT_EQ(tap.stats().errors, 1u);
}

TEST(Tap, TheHandshakeIsCountedAndShownFirstByATraceBegunLater) {
  // Set in the past, so that the reply's time, t0 plus 1 ms, has gone by before the trace begins.
  const Clock::time_point t0 = Clock::now() - std::chrono::milliseconds(5);
  styx::StyxMessage v;
  v.type = styx::Tversion;
  v.tag = styx::NOTAG;
  v.msize = 8192;
  v.version = "9P2000";
  const std::string tversion = packed(v);
  // Tag, msize and version carry over from the request, so the two expected lines differ only in
  // arrow and type.
  v.type = styx::Rversion;
  const std::string rversion = packed(v);
  vireo::Tap tap(t0);
  tap.handshake(tversion, t0, rversion, t0 + std::chrono::milliseconds(1));
  EXPECT_EQ(tap.stats().requests, 1u);
  Lines lines;
  tap.setTrace(lines.sink());
  EXPECT_EQ(lines.seen, (std::vector<std::string>{
                            "-> Tversion tag 65535 msize 8192 version \"9P2000\"",
                            "<- Rversion tag 65535 msize 8192 version \"9P2000\""}));
}

}  // namespace

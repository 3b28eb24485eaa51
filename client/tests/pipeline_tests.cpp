// Pipelined path operations and windowed transfers: the requests each one
// sends back to back, how many round trips it takes, what it reports when
// a step fails, and how it copes with servers that take or answer the
// requests out of order, drop or repeat replies, or fail mid-window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "client/tests/test_connections.h"
#include "client/vireo.h"
#include "transport/local_connection.h"
#include "wire/bytes.h"

namespace {

using Lines = std::vector<std::string>;

uint16_t tagOf(const std::string& frame) {
  return styx::wirebytes::get16(reinterpret_cast<const uint8_t*>(frame.data()) + 5);
}

// The test device behind a server that misbehaves on purpose. Requests are
// held until the client waits for a reply, then handed to the device as one
// batch, in order or reversed (a server working on them concurrently);
// the batch's replies then go through a fault before they are delivered.
class Unruly : public vireo::Connection {
 public:
  enum class Fault { none, reverse, dropLast, repeatFirst, errorAt };

  const std::string& name() const override { return device.name(); }
  bool isConnected() const override { return !distrusted; }
  vireo::ConnectionTraits traits() const override {
    vireo::ConnectionTraits t;
    t.maxMessage = device.maxMessage();
    t.answersInOrder = inOrder;
    t.pipelinesByDefault = inOrder;
    return t;
  }
  void endReply() override {}
  void distrust() override { distrusted = true; }
  void transmit(std::string& bytes, uint32_t& count) override {
    if (distrusted) throw vireo::NotConnectedError();
    held_.push_back(bytes.substr(0, count));
  }
  void receive(std::string& into, uint32_t& count) override {
    if (out_.size() == position_) deliver();
    count = std::min<uint32_t>(count, static_cast<uint32_t>(out_.size() - position_));
    into.append(out_, position_, count);
    position_ += count;
  }

  LocalConnection device;
  bool inOrder = true;
  bool takeReversed = false;  // the device handles each batch last first
  Fault fault = Fault::none;
  int faultBatch = 0;          // the batch the fault strikes, from 1; 0: every one
  size_t faultAt = 0;          // the reply errorAt replaces, counted from 0
  bool distrusted = false;
  int batches = 0;

 private:
  void deliver() {
    if (held_.empty()) return;
    ++batches;
    if (takeReversed) std::reverse(held_.begin(), held_.end());
    std::vector<std::string> replies;
    for (std::string& request : held_) {
      uint32_t count = static_cast<uint32_t>(request.size());
      device.transmit(request, count);
      std::string reply;
      uint32_t size = 4;
      device.receive(reply, size);
      size = styx::wirebytes::get32(reinterpret_cast<const uint8_t*>(reply.data())) - 4;
      device.receive(reply, size);
      replies.push_back(reply);
    }
    held_.clear();
    if (takeReversed) std::reverse(replies.begin(), replies.end());
    switch (faultBatch == 0 || faultBatch == batches ? fault : Fault::none) {
      case Fault::none:
        break;
      case Fault::reverse:
        std::reverse(replies.begin(), replies.end());
        break;
      case Fault::dropLast:
        replies.pop_back();
        break;
      case Fault::repeatFirst:
        replies.insert(replies.begin() + 1, replies.front());
        break;
      case Fault::errorAt:
        if (faultAt < replies.size()) {
          replies[faultAt] = vireotest::frame(styx::Rerror, tagOf(replies[faultAt]),
                                              vireotest::Bytes().text("device fault").str());
        }
        break;
    }
    out_.clear();
    position_ = 0;
    for (const std::string& r : replies) out_ += r;
  }

  std::deque<std::string> held_;
  std::string out_;
  size_t position_ = 0;
};

// The requests since the last look, with the sequence's own fid (any
// number from the allocator) written F.
Lines sent(vireotest::RecordingConnection& recording) {
  Lines lines = recording.take();
  for (std::string& line : lines) {
    line = std::regex_replace(line, std::regex(">[0-9]+"), ">F");
    line = std::regex_replace(line, std::regex("^(T[a-z]+ )(1[0-9]+|[2-9][0-9]+)\\b"), "$1F");
  }
  return lines;
}

class Pipelined : public ::testing::Test {
 protected:
  Pipelined() : recording(local), client(&recording) { recording.take(); }
  // Fids the device holds beyond the client's root and working directory.
  uint32_t strayFids() { return local.server().fidCount - 2; }

  LocalConnection local;
  vireotest::RecordingConnection recording;
  vireo::Client client;
};

TEST_F(Pipelined, PathOperationsSendTheirSequenceBackToBack) {
  std::string into;
  EXPECT_EQ(client.readAll("msg", into, 32767), 10);
  EXPECT_EQ(into, "orlop test");
  EXPECT_EQ(recording.roundTrips, 2);
  EXPECT_EQ(sent(recording), (Lines{"Twalk 2>F msg", "Topen F mode 0", "Tread F @0 #32767",
                                     "Tread F @10 #32757", "Tclunk F"}));

  EXPECT_EQ(client.stat("util").name(), "util");
  EXPECT_EQ(recording.roundTrips, 1);
  EXPECT_EQ(sent(recording), (Lines{"Twalk 2>F util", "Tstat F", "Tclunk F"}));

  EXPECT_EQ(client.writeAll("util/u32", "7"), 1u);
  EXPECT_EQ(recording.roundTrips, 1);
  EXPECT_EQ(sent(recording),
            (Lines{"Twalk 2>F util/u32", "Topen F mode 17", "Twrite F @0 #1", "Tclunk F"}));

  // A limit reached needs no read to confirm the end.
  into.clear();
  EXPECT_EQ(client.readAll("msg", into, 5), 5);
  EXPECT_EQ(into, "orlop");
  EXPECT_EQ(sent(recording),
            (Lines{"Twalk 2>F msg", "Topen F mode 0", "Tread F @0 #5", "Tclunk F"}));

  into.clear();
  EXPECT_EQ(client.readAll("msg", into, 0), 0);
  EXPECT_EQ(recording.roundTrips, 1);
  EXPECT_EQ(sent(recording), (Lines{"Twalk 2>F msg", "Topen F mode 0", "Tclunk F"}));

  // The working directory is a directory: its first read goes at once.
  EXPECT_EQ(vireo::Directory(&client).entries().size(), 6u);
  const Lines here = sent(recording);
  EXPECT_EQ(Lines(here.begin(), here.begin() + 3),
            (Lines{"Twalk 1>F", "Topen F mode 0", "Tread F @0 #65524"}));
  EXPECT_EQ(here.back(), "Tclunk F");

  // Another path is read once its walk shows a directory.
  EXPECT_EQ(vireo::Directory(&client, "util").entries().size(), 16u);
  EXPECT_EQ(sent(recording),
            (Lines{"Twalk 2>F util", "Topen F mode 0", "Tread F @0 #65524",
                   "Tread F @509 #65524", "Tread F @1015 #65524", "Tread F @1156 #65524",
                   "Tclunk F"}));
  EXPECT_THROW(vireo::Directory(&client, "msg"), vireo::NotADirectoryError);
  EXPECT_EQ(sent(recording), (Lines{"Twalk 2>F msg", "Topen F mode 0", "Tclunk F"}));
  EXPECT_EQ(strayFids(), 0u);
}

TEST_F(Pipelined, TheFirstFailureIsReportedAndEveryFidMadeIsClunked) {
  const struct {
    const char* what;
    std::function<void()> call;
    const char* error;
    Lines sent;
  } cases[] = {
      {"a walk that fails", [&] { std::string s; client.readAll("nowhere", s, 100); },
       "path not found", {"Twalk 2>F nowhere", "Topen F mode 0", "Tread F @0 #100"}},
      {"a walk that stops part way", [&] { std::string s; client.readAll("util/nowhere", s, 100); },
       "path not found", {"Twalk 2>F util/nowhere", "Topen F mode 0", "Tread F @0 #100"}},
      {"an open refused", [&] { std::string s; client.readAll("no_open", s, 100); },
       "permission denied",
       {"Twalk 2>F no_open", "Topen F mode 0", "Tread F @0 #100", "Tclunk F"}},
      {"a stat of a missing file", [&] { client.stat("nowhere"); }, "path not found",
       {"Twalk 2>F nowhere", "Tstat F", "Tclunk F"}},
      {"a write refused", [&] { client.writeAll("msg", "x"); }, "permission denied",
       {"Twalk 2>F msg", "Topen F mode 17", "Twrite F @0 #1", "Tclunk F"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(c.call(), vireo::Error);
    EXPECT_EQ(vireo::lastError().message(), c.error);
    EXPECT_EQ(sent(recording), c.sent);
    EXPECT_EQ(strayFids(), 0u);
  }
  // Nothing was left in flight: the client goes on as before.
  std::string into;
  EXPECT_EQ(client.readAll("msg", into, 100), 10);
}

uint32_t crc32(uint32_t crc, const std::string& bytes) {
  crc = ~crc;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string hex(uint32_t crc) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", crc);
  return text;
}

std::string pattern(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + i / 65521) & 0xFF);
  return bytes;
}

// The device's generator and its running CRC check the bytes of a whole
// transfer: one misplaced by offset changes the CRC.
class Bulk : public ::testing::Test {
 protected:
  Bulk() : client(&unruly) { unruly.setWindow(4); }

  std::string deviceText(const std::string& path) {
    const Unruly::Fault fault = unruly.fault;
    unruly.fault = Unruly::Fault::none;
    std::string text;
    client.readAll(path, text, 8);
    unruly.fault = fault;
    return text;
  }

  Unruly unruly;
  vireo::Client client;
};

const uint32_t PIECE = 0xFFFF - 11;

TEST_F(Bulk, WindowedTransfersPlaceEveryReplyByItsOffset) {
  uint32_t out = 0;
  uint32_t in = 0;
  for (Unruly::Fault fault : {Unruly::Fault::none, Unruly::Fault::reverse}) {
    unruly.fault = fault;
    for (uint64_t length : {uint64_t{1}, uint64_t{PIECE} - 1, uint64_t{PIECE}, uint64_t{PIECE} + 1,
                            uint64_t{PIECE} * 4, uint64_t{PIECE} * 9 + 7}) {
      SCOPED_TRACE(std::to_string(length) + (fault == Unruly::Fault::none ? "" : " reversed"));
      std::string into = "kept";
      ASSERT_EQ(client.readAll("/lg/dataout", into, static_cast<int32_t>(length)),
                static_cast<int32_t>(length));
      ASSERT_EQ(into.size(), length + 4);
      EXPECT_EQ(into.substr(0, 4), "kept");
      out = crc32(out, into.substr(4));
      EXPECT_EQ(deviceText("/lg/dataoutcrc"), hex(out));

      const std::string bytes = pattern(length);
      EXPECT_EQ(client.writeAll("/lg/datain", bytes), length);
      in = crc32(in, bytes);
      EXPECT_EQ(deviceText("/lg/dataincrc"), hex(in));
    }
  }
  EXPECT_GT(unruly.batches, 40);
  EXPECT_EQ(unruly.device.server().fidCount, 2u);
}

// A full window answered last first: every reply is found by its tag
// among the most requests a window holds in flight.
TEST_F(Bulk, AFullWindowAnsweredLastFirstLandsWhereItBelongs) {
  unruly.setWindow(vireo::Connection::MAXWINDOW);
  unruly.fault = Unruly::Fault::reverse;
  const int64_t length = int64_t{PIECE} * (vireo::Connection::MAXWINDOW + 6) + 5;
  std::string into;
  ASSERT_EQ(client.readAll("/lg/dataout", into, length), length);
  EXPECT_EQ(deviceText("/lg/dataoutcrc"), hex(crc32(0, into)));
  const std::string bytes = pattern(static_cast<size_t>(length));
  EXPECT_EQ(client.writeAll("/lg/datain", bytes), static_cast<uint64_t>(length));
  EXPECT_EQ(deviceText("/lg/dataincrc"), hex(crc32(0, bytes)));
  EXPECT_EQ(unruly.device.server().fidCount, 2u);
  EXPECT_FALSE(unruly.distrusted);
}

TEST_F(Bulk, HostileRepliesMidWindowEndInACleanError) {
  const struct {
    const char* what;
    Unruly::Fault fault;
    const char* error;
    bool usable;  // the connection is still trusted afterwards
  } cases[] = {
      {"a reply missing", Unruly::Fault::dropLast, "no reply", false},
      {"a tag answered twice", Unruly::Fault::repeatFirst, "message corrupt", false},
      {"an Rerror in the middle of the window", Unruly::Fault::errorAt, "device fault", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Unruly hostile;
    vireo::Client victim(&hostile);
    hostile.setWindow(4);
    // Batch 1 walks, opens and reads once; batch 3 is the window at work.
    hostile.fault = c.fault;
    hostile.faultBatch = hostile.batches + 3;
    hostile.faultAt = 1;
    std::string into;
    EXPECT_THROW(victim.readAll("/lg/dataout", into, PIECE * 12), vireo::Error);
    EXPECT_EQ(vireo::lastError().message(), c.error);
    EXPECT_TRUE(into.empty());
    EXPECT_EQ(hostile.distrusted, !c.usable);
    if (c.usable) {
      EXPECT_EQ(hostile.device.server().fidCount, 2u);
      EXPECT_EQ(victim.readAll("msg", into, 100), 10);
    }
  }
}

TEST(OutOfOrderServer, SequencesItTookOutOfOrderAreFinishedOneRequestAtATime) {
  Unruly unruly;
  unruly.inOrder = false;
  unruly.takeReversed = true;
  unruly.setPipelining(true);
  vireo::Client client(&unruly);
  std::string into;
  EXPECT_EQ(client.readAll("msg", into, 100), 10);
  EXPECT_EQ(into, "orlop test");
  EXPECT_EQ(client.stat("util/u32").name(), "u32");
  EXPECT_EQ(client.writeAll("str", "reordered"), 9u);
  into.clear();
  EXPECT_EQ(client.readAll("str", into, 100), 9);
  EXPECT_EQ(into, "reordered");
  EXPECT_EQ(vireo::Directory(&client, "util").entries().size(), 16u);
  // Genuine failures still come through as the server's.
  EXPECT_THROW(client.readAll("no_open", into, 100), vireo::Error);
  EXPECT_EQ(vireo::lastError().message(), "permission denied");
  EXPECT_EQ(unruly.device.server().fidCount, 2u);
  EXPECT_FALSE(unruly.distrusted);
}

}  // namespace

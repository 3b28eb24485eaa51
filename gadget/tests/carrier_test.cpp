// The carrier's event handling over a fake ep0 and fake endpoints, and the
// whole framing against USBConnection over a simulated bus.
#include <gtest/gtest.h>
#include <linux/usb/functionfs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "client/vireo.h"
#include "gadget/carrier.h"
#include "gadget/tests/fake_port.h"
#include "server/testdevice/testdevice.h"
#include "transport/usb_connection.h"

namespace {

using Calls = std::vector<std::string>;

// The test device behind a carrier on a FakePort.
struct Rig {
  orlop::StyxServer server{};
  FakePort port;
  std::vector<std::string> log;
  std::unique_ptr<gadget::GadgetCarrier> carrier;

  Rig() {
    EXPECT_NE(orlop::buildTestDevice(server, nullptr, nullptr), nullptr);
    carrier = std::make_unique<gadget::GadgetCarrier>(
        server, port, [this](const std::string& line) { log.push_back(line); });
  }
  ~Rig() {
    carrier.reset();
    orlop::serverRelease(&server);
  }
  // One OUT read finishing with these bytes.
  void read(std::vector<uint8_t> bytes) {
    carrier->readDone(static_cast<long>(bytes.size()), bytes.data());
  }
};

// Tversion, msize 8192, "9P2000": 19 bytes.
std::vector<uint8_t> tversion() {
  return {19, 0, 0, 0, 100, 0xFF, 0xFF, 0, 0x20, 0, 0, 6, 0, '9', 'P', '2', '0', '0', '0'};
}

std::vector<uint8_t> inOnePacket(std::vector<uint8_t> bytes, size_t packet = 64) {
  bytes.resize(packet, gadget::kFiller);
  return bytes;
}

TEST(GadgetCarrier, ServesARequestAndFillsTheReplyToThePacket) {
  Rig rig;
  rig.carrier->event(FUNCTIONFS_BIND);
  rig.carrier->event(FUNCTIONFS_ENABLE);
  EXPECT_EQ(rig.port.take(), (Calls{"read 64"}));
  rig.read(inOnePacket(tversion()));
  // The next request's read is posted beside the reply.
  EXPECT_EQ(rig.port.take(), (Calls{"write 64", "read 64"}));
  ASSERT_EQ(rig.port.written.size(), 64u);
  EXPECT_EQ(rig.port.written[0], 19);  // Rversion, as long as the request
  EXPECT_EQ(rig.port.written[4], 101);
  EXPECT_TRUE(std::all_of(rig.port.written.begin() + 19, rig.port.written.end(),
                          [](uint8_t b) { return b == gadget::kFiller; }));
  rig.carrier->writeDone(64);
  EXPECT_EQ(rig.port.take(), (Calls{}));
  EXPECT_EQ(rig.carrier->requestsServed(), 1u);
}

// Requests sent ahead of their replies are served in order into a queue;
// a full queue posts no read until the host has read a reply.
TEST(GadgetCarrier, QueuesRepliesInOrderAndHoldsReadsWhileTheQueueIsFull) {
  Rig rig;
  rig.carrier->event(FUNCTIONFS_ENABLE);
  EXPECT_EQ(rig.port.take(), (Calls{"read 64"}));
  auto tagged = [](uint16_t tag) {
    std::vector<uint8_t> request = tversion();
    request[5] = static_cast<uint8_t>(tag);
    request[6] = static_cast<uint8_t>(tag >> 8);
    return inOnePacket(request);
  };
  rig.read(tagged(0));
  EXPECT_EQ(rig.port.take(), (Calls{"write 64", "read 64"}));
  for (uint16_t tag = 1; tag < 63; ++tag) {
    rig.read(tagged(tag));
    ASSERT_EQ(rig.port.take(), (Calls{"read 64"})) << tag;
  }
  rig.read(tagged(63));
  EXPECT_EQ(rig.port.take(), (Calls{})) << "64 replies queued: no read posted";
  EXPECT_EQ(rig.carrier->repliesQueued(), 64u);

  // Each reply read frees room for one more request, and they go out in
  // the order their requests came.
  for (uint16_t tag = 0; tag < 64; ++tag) {
    ASSERT_EQ(rig.port.written[5] | rig.port.written[6] << 8, tag);
    rig.carrier->writeDone(64);
    ASSERT_EQ(rig.port.take(), (Calls{"write 64", "read 64"})) << tag;
    rig.read(tagged(static_cast<uint16_t>(100 + tag)));
    ASSERT_EQ(rig.port.take(), (Calls{})) << "full again";
  }
  EXPECT_EQ(rig.port.written[5], 100) << "the first request sent after the queue filled";
  EXPECT_EQ(rig.carrier->requestsServed(), 128u);
  EXPECT_EQ(rig.carrier->repliesQueued(), 64u);

  // A disable drops the queue; the next session starts empty.
  rig.carrier->event(FUNCTIONFS_DISABLE);
  rig.carrier->writeDone(-ESHUTDOWN);
  rig.carrier->event(FUNCTIONFS_ENABLE);
  EXPECT_EQ(rig.carrier->repliesQueued(), 0u);
  EXPECT_EQ(rig.port.take(), (Calls{"cancel", "read 64"}));
}

TEST(GadgetCarrier, FollowsTheFunctionsEvents) {
  struct Case {
    const char* why;
    std::function<void(Rig&)> act;
    Calls calls;
    bool enabledAfter;
  };
  const Case cases[] = {
      {"disabled while reading: cancelled, and not read again",
       [](Rig& r) {
         r.carrier->event(FUNCTIONFS_DISABLE);
         r.carrier->readDone(-ESHUTDOWN, nullptr);
       },
       {"cancel"}, false},
      {"unbound while reading",
       [](Rig& r) {
         r.carrier->event(FUNCTIONFS_UNBIND);
         r.carrier->readDone(-ESHUTDOWN, nullptr);
       },
       {"cancel"}, false},
      {"disabled and enabled again before the cancelled read ends: one read afterwards",
       [](Rig& r) {
         r.carrier->event(FUNCTIONFS_DISABLE);
         r.carrier->event(FUNCTIONFS_ENABLE);
         r.carrier->readDone(-ESHUTDOWN, nullptr);
       },
       {"cancel", "read 64"}, true},
      {"the endpoint shut down before its event came",
       [](Rig& r) {
         r.carrier->readDone(-ESHUTDOWN, nullptr);
         r.carrier->event(FUNCTIONFS_DISABLE);
         r.carrier->event(FUNCTIONFS_ENABLE);
       },
       {"read 64"}, true},
      {"suspend and resume leave the read in flight",
       [](Rig& r) {
         r.carrier->event(FUNCTIONFS_SUSPEND);
         r.carrier->event(FUNCTIONFS_RESUME);
       },
       {}, true},
      {"control requests are refused in their direction",
       [](Rig& r) {
         r.carrier->event(FUNCTIONFS_SETUP, 0xC0);
         r.carrier->event(FUNCTIONFS_SETUP, 0x40);
       },
       {"stall in", "stall out"}, true},
      {"a failed read is tried again",
       [](Rig& r) { r.carrier->readDone(-EIO, nullptr); },
       {"read 64"}, true},
      {"an endpoint that keeps failing is left until the next enable",
       [](Rig& r) {
         for (int i = 0; i < 8; ++i) r.carrier->readDone(-EOVERFLOW, nullptr);
       },
       {"read 64", "read 64", "read 64", "read 64", "read 64", "read 64", "read 64"}, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.carrier->event(FUNCTIONFS_ENABLE);
    rig.port.take();
    c.act(rig);
    EXPECT_EQ(rig.port.take(), c.calls) << c.why;
    EXPECT_EQ(rig.carrier->enabled(), c.enabledAfter) << c.why;

    // Whatever happened, an enable starts a working session.
    if (!rig.carrier->busy()) rig.carrier->event(FUNCTIONFS_ENABLE);
    rig.port.take();
    rig.read(inOnePacket(tversion()));
    EXPECT_EQ(rig.port.take(), (Calls{"write 64", "read 64"})) << c.why;
  }
}

TEST(GadgetCarrier, ASessionEndingMidRequestOrMidReplyLeavesNothingBehind) {
  Rig rig;
  rig.carrier->event(FUNCTIONFS_ENABLE);
  // Half of a 100-byte request, then the host goes away.
  std::vector<uint8_t> half(64, 0xAA);
  half[0] = 100;
  half[1] = half[2] = half[3] = 0;
  rig.read(half);
  EXPECT_EQ(rig.port.take(), (Calls{"read 64", "read 64"}));
  rig.carrier->event(FUNCTIONFS_DISABLE);
  rig.carrier->readDone(-ESHUTDOWN, nullptr);
  rig.carrier->event(FUNCTIONFS_ENABLE);
  rig.read(inOnePacket(tversion()));
  EXPECT_EQ(rig.port.take(), (Calls{"cancel", "read 64", "write 64", "read 64"}));
  EXPECT_EQ(rig.port.written[0], 19) << "the new request, not the old half";

  // Unbound while the reply waits for the host: it is dropped, and the
  // next request's read with it.
  rig.carrier->event(FUNCTIONFS_UNBIND);
  rig.carrier->writeDone(-ESHUTDOWN);
  rig.carrier->readDone(-ESHUTDOWN, nullptr);
  rig.carrier->event(FUNCTIONFS_BIND);
  rig.carrier->event(FUNCTIONFS_ENABLE);
  EXPECT_EQ(rig.port.take(), (Calls{"cancel", "read 64"}));
  EXPECT_EQ(rig.log.back(), "enabled, 64-byte packets");
}

// The host configured the device again (a new search does), and its first
// request reached the read already in flight before the carrier saw the
// enable: the request is served, not dropped with the old session.
TEST(GadgetCarrier, ARequestThatBeatTheEnableIsServed) {
  struct Case {
    const char* why;
    size_t packet;
    std::vector<uint8_t> first;  // what the read in flight brought
    Calls calls;
  };
  std::vector<uint8_t> longer(100, 0);  // Twrite of 77 bytes to fid 9
  longer[0] = 100;
  longer[4] = 118;
  longer[7] = 9;
  const Case cases[] = {
      {"a request in the one packet read", 64, inOnePacket(tversion()), {"write 64", "read 64"}},
      {"the head of a longer request", 64, {longer.begin(), longer.begin() + 64}, {"read 64"}},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.port.packet = static_cast<uint16_t>(c.packet);
    rig.carrier->event(FUNCTIONFS_ENABLE);
    rig.carrier->event(FUNCTIONFS_ENABLE);
    EXPECT_EQ(rig.port.take(), (Calls{"read 64", "cancel"})) << c.why;
    rig.read(c.first);
    EXPECT_EQ(rig.port.take(), c.calls) << c.why;
  }

  // A read that was in flight across a disable and an enable, finishing
  // with the head of a longer request, is taken with the length it asked.
  Rig rig;
  rig.carrier->event(FUNCTIONFS_ENABLE);
  std::vector<uint8_t> head(64, 0xAA);
  head[0] = 200;
  head[1] = head[2] = head[3] = 0;
  rig.read(head);  // the body is asked for: 192 bytes
  rig.carrier->event(FUNCTIONFS_ENABLE);
  std::vector<uint8_t> fresh = inOnePacket(tversion());
  fresh.resize(192, gadget::kFiller);
  rig.read(fresh);
  EXPECT_EQ(rig.port.take(), (Calls{"read 64", "read 192", "cancel", "write 64", "read 64"}));
  EXPECT_EQ(rig.port.written[4], 101) << "Rversion";
}

TEST(GadgetCarrier, TakesThePacketSizeOfEachEnable) {
  Rig rig;
  rig.port.packet = 512;
  rig.carrier->event(FUNCTIONFS_ENABLE);
  EXPECT_EQ(rig.port.take(), (Calls{"read 512"}));
  rig.read(inOnePacket(tversion(), 512));
  EXPECT_EQ(rig.port.take(), (Calls{"write 512", "read 512"}));
  rig.carrier->writeDone(512);
  rig.carrier->event(FUNCTIONFS_DISABLE);
  rig.carrier->readDone(-ESHUTDOWN, nullptr);
  rig.port.packet = 0;  // the endpoint cannot say
  rig.carrier->event(FUNCTIONFS_ENABLE);
  EXPECT_EQ(rig.port.take(), (Calls{"cancel", "read 512"}));
  EXPECT_EQ(rig.carrier->packetSize(), 512u);
}

TEST(GadgetCarrier, AnEndpointNotYetEnabledWaitsForTheEnable) {
  Rig rig;
  rig.port.submitResults = {-EAGAIN};
  rig.carrier->event(FUNCTIONFS_ENABLE);
  EXPECT_FALSE(rig.carrier->busy());
  rig.carrier->event(FUNCTIONFS_ENABLE);
  EXPECT_TRUE(rig.carrier->busy());
  EXPECT_EQ(rig.port.take(), (Calls{"read 64", "read 64"}));
}

TEST(GadgetCarrier, GivesTheServerBackItsSinkAndContext) {
  orlop::StyxServer server{};
  int context = 0;
  ASSERT_NE(orlop::buildTestDevice(server, nullptr, &context), nullptr);
  FakePort port;
  {
    gadget::GadgetCarrier carrier(server, port);
    EXPECT_NE(server.context, &context);
  }
  EXPECT_EQ(server.context, &context);
  EXPECT_EQ(server.sink, nullptr);
  orlop::serverRelease(&server);
}

// Events as FunctionFS's ep0 gives them: several in one read.
TEST(FunctionFsEvents, AreReadFromEp0AndHandedOverInOrder) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, pair), 0);
  Rig rig;
  usb_functionfs_event events[4] = {};
  events[0].type = FUNCTIONFS_BIND;
  events[1].type = FUNCTIONFS_ENABLE;
  events[2].type = FUNCTIONFS_SETUP;
  events[2].u.setup.bRequestType = 0x80;
  events[3].type = FUNCTIONFS_SUSPEND;
  ASSERT_EQ(write(pair[1], events, sizeof events), static_cast<ssize_t>(sizeof events));
  EXPECT_EQ(gadget::handleFunctionFsEvents(pair[0], *rig.carrier), 0);
  EXPECT_EQ(rig.port.take(), (Calls{"read 64", "stall in"}));
  EXPECT_EQ(rig.log, (std::vector<std::string>{"bound", "enabled, 64-byte packets",
                                               "control request refused", "suspended"}));
  // Nothing pending is no error; a closed ep0 is.
  EXPECT_EQ(gadget::handleFunctionFsEvents(pair[0], *rig.carrier), 0);
  close(pair[1]);
  close(pair[0]);
  EXPECT_EQ(gadget::handleFunctionFsEvents(pair[0], *rig.carrier), -EBADF);
}

}  // namespace

// Framing and failures of transmit and receive over an attached connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/tests/usb_test_util.h"

namespace {

// Drives a USBConnection over a scripted bus and checks both what it hands back and which calls it
// makes. The fixture opens one device and keeps the bus, which the connection's backend shares. A
// test queues incoming transfers in reads and outcomes in writeResults, runs transmit and receive,
// then compares writes, readLengths or the call log, which take returns and empties. A normal
// exchange is send, receive of the size, receive of the rest, endReply; further tests disturb it
// with errors, stalls, a vanished device or an abandoned reply.
class AttachedUSB : public ::testing::Test {
 protected:
  // May be called again within a test: it replaces both bus and connection, so nothing queued or
  // recorded earlier carries over.
  void attach(uint16_t packetSize) {
    bus = std::make_shared<FakeBus>();
    bus->add().config.wMaxPacketSize = packetSize;
    connection = connectionOn(bus);
    ASSERT_TRUE(connection->search(kVendor, kProduct));
    // Throws away the calls made by the search, so that the tests compare their own transfers
    // alone.
    bus->take();
  }
  void SetUp() override { attach(64); }

  void send(std::string bytes) {
    uint32_t count = static_cast<uint32_t>(bytes.size());
    connection->transmit(bytes, count);
  }
  // Reads one reply the way the client does: the size, then the rest.
  std::string receiveReply() {
    std::string reply;
    uint32_t count = 4;
    connection->receive(reply, count);
    EXPECT_EQ(count, 4u);
    // The size is little-endian and counts its own four bytes: for 1000 they begin 0xE8, 0x03,
    // giving 232 + 3 * 256 - 4 = 996. The casts keep 0xE8 from turning negative where char is
    // signed. Just two size bytes are read, so replies here must stay below 65536 bytes.
    uint32_t rest = static_cast<uint32_t>(static_cast<uint8_t>(reply[0]) +
                                          256 * static_cast<uint8_t>(reply[1]) - 4);
    const uint32_t asked = rest;
    connection->receive(reply, rest);
    EXPECT_EQ(rest, asked);
    connection->endReply();
    return reply;
  }

  std::shared_ptr<FakeBus> bus;
  std::unique_ptr<USBConnection> connection;
};

// The length is (n / packet + 1) * packet, so a count that already fills its packets gets one
// more: 63 gives 64, but 64 gives 128. For 0xFFFFFFFF the result is 0x100000000, one past what 32
// bits hold, hence the 64-bit type.
TEST_F(AttachedUSB, TransferLengthIsTheNextWholePacketAboveTheCount) {
  struct Case {
    uint16_t packet;
    uint32_t n;
    uint64_t length;
  };
  const Case cases[] = {
      {64, 0, 64},    {64, 11, 64},    {64, 63, 64},     {64, 64, 128},
      {64, 100, 128}, {512, 511, 512}, {512, 512, 1024}, {64, 0xFFFFFFFF, 0x100000000},
  };
  for (const Case& c : cases) {
    attach(c.packet);
    EXPECT_EQ(connection->transferLength(c.n), c.length) << c.packet << " " << c.n;
  }
  EXPECT_EQ(connectionOn(std::make_shared<FakeBus>())->transferLength(11), 0u)
      << "no packet size before a device is open";
}

TEST_F(AttachedUSB, RequestIsOneTransferFilledWithOnesToWholePackets) {
  struct Case {
    size_t request;
    size_t transfer;
  };
  for (const Case& c : {Case{11, 64}, Case{63, 64}, Case{64, 128}, Case{100, 128}, Case{0, 64}}) {
    bus->writes.clear();
    // framed writes its four prefix bytes unconditionally, so length 0 needs the empty string
    // instead.
    const std::string request = c.request ? framed(static_cast<uint32_t>(c.request)) : "";
    send(request);
    ASSERT_EQ(bus->writes.size(), 1u);
    EXPECT_EQ(bus->writes[0], request + filler(c.transfer - c.request)) << c.request;
  }
  EXPECT_EQ(bus->take().front(), "bulk 0x01 64 3000 #0");
}

TEST_F(AttachedUSB, TclunkGoesOutAsOne64ByteTransfer) {
  // The explicit length is needed because the literal contains zero bytes and would otherwise end
  // after 0x0b.
  const std::string tclunk("\x0b\x00\x00\x00\x78\x01\x00\x0a\x00\x00\x00", 11);
  send(tclunk);
  ASSERT_EQ(bus->writes.size(), 1u);
  EXPECT_EQ(bus->writes[0].size(), 64u);
  EXPECT_EQ(bus->writes[0].substr(0, 11), tclunk);
  EXPECT_EQ(bus->writes[0].substr(11), filler(53));
}

// The count is capped by the string: of the 10 bytes announced 3 exist, and 61 filler bytes
// complete the packet.
TEST_F(AttachedUSB, TransmitSendsNoMoreThanTheStringHolds) {
  std::string bytes = "abc";
  uint32_t count = 10;
  connection->transmit(bytes, count);
  ASSERT_EQ(bus->writes.size(), 1u);
  EXPECT_EQ(bus->writes[0], "abc" + filler(61));
}

// The first receive reads 64 bytes and hands over 4; the second is met from the 60 left in the
// buffer. The last 44 are filler, which stays there until endReply.
TEST_F(AttachedUSB, ReplyInOneTransferLeavesItsFillerToEndReply) {
  const std::string reply = framed(20);
  bus->reads.push_back({reply + filler(44)});
  std::string into;
  uint32_t count = 4;
  connection->receive(into, count);
  EXPECT_EQ(into, reply.substr(0, 4));
  EXPECT_EQ(count, 4u);
  count = 16;
  connection->receive(into, count);
  EXPECT_EQ(into, reply);
  EXPECT_EQ(bus->readLengths, std::vector<int>{64}) << "a small reply costs one read";
  EXPECT_EQ(connection->receiveBuffer(), filler(44));
  connection->endReply();
  EXPECT_TRUE(connection->receiveBuffer().empty());
}

// Each read asks for the transfer length of what is still missing. For 100 bytes in pieces of 3,
// 1, 50 and 46, the size takes two reads of 64; the other 96 bytes then ask for 128, and the last
// 46 for 64. For 1000 bytes, 60 of the first 64 stay buffered, so 996 - 60 = 936 are missing and
// 960 are asked for.
TEST_F(AttachedUSB, ReplySplitOverTransfersIsGatheredAskingForWholePackets) {
  struct Case {
    uint32_t length;
    std::vector<size_t> pieces;  // bytes of each transfer; filler follows the last
    std::vector<int> lengthsAsked;
  };
  const Case cases[] = {
      {100, {3, 1, 50, 46}, {64, 64, 128, 64}},
      {100, {64, 36}, {64, 64}},
      {1000, {64, 936}, {64, 960}},
      {7, {1, 1, 1, 1, 3}, {64, 64, 64, 64, 64}},
  };
  for (const Case& c : cases) {
    bus->readLengths.clear();
    const std::string reply = framed(c.length);
    size_t at = 0;
    for (size_t piece : c.pieces) {
      bus->reads.push_back({reply.substr(at, piece)});
      at += piece;
    }
    bus->reads.back().bytes += filler(5);
    EXPECT_EQ(receiveReply(), reply) << c.length;
    EXPECT_EQ(bus->readLengths, c.lengthsAsked) << c.length;
    EXPECT_TRUE(connection->receiveBuffer().empty());
    EXPECT_TRUE(bus->reads.empty());
  }
}

// For each error code one write and one read fail. Both must throw, record the error for lastError
// and leave the connection attached, which the exchange at the end confirms.
TEST_F(AttachedUSB, FailedTransfersThrowAndKeepTheConnection) {
  for (int result : {int{USB_ERROR_IO}, int{USB_ERROR_TIMEOUT}, int{USB_ERROR_BUSY}, -8 /* overflow */}) {
    bus->writeResults.push_back(result);
    EXPECT_EQ(errorOf([&] { send(framed(11)); }), "usb transmit error") << result;
    EXPECT_EQ(vireo::lastError().message(), "usb transmit error");
    EXPECT_EQ(vireo::lastError().code(), -1);

    bus->reads.push_back({"", result});
    EXPECT_EQ(errorOf([&] { receiveReply(); }), "usb receive error") << result;
    EXPECT_EQ(vireo::lastError().code(), -1);

    EXPECT_TRUE(connection->isConnected());
    EXPECT_EQ(connection->name(), "USB");
  }
  const std::string reply = framed(9);
  bus->reads.push_back({reply + filler(55)});
  send(framed(11));
  EXPECT_EQ(receiveReply(), reply) << "the next exchange works";
}

// The first transfer brings 10 bytes, of which 4 are handed over and 6 stay. The second brings 3
// more together with a timeout, so 9 bytes are buffered while the caller's string keeps its 4.
TEST_F(AttachedUSB, DeviceThatStopsPartWayFailsTheReceiveAndKeepsTheBuffer) {
  const std::string reply = framed(20);
  bus->reads.push_back({reply.substr(0, 10)});
  bus->reads.push_back({reply.substr(10, 3), USB_ERROR_TIMEOUT});  // then silence
  std::string into;
  uint32_t count = 4;
  connection->receive(into, count);
  count = 16;
  EXPECT_EQ(errorOf([&] { connection->receive(into, count); }), "usb receive error");
  EXPECT_EQ(into, reply.substr(0, 4)) << "nothing is handed over from a failed receive";
  EXPECT_EQ(connection->receiveBuffer(), reply.substr(4, 9))
      << "what arrived stays buffered, also from the transfer that timed out";

  // The next request starts afresh: the remains of the broken reply must not
  // be taken for the start of the new one.
  const std::string next = framed(12);
  bus->reads.push_back({next + filler(52)});
  send(framed(11));
  EXPECT_TRUE(connection->receiveBuffer().empty());
  EXPECT_EQ(receiveReply(), next);
}

// Three empty transfers in a row end a receive. The count starts again once bytes arrive: the
// second part has four empty transfers, but no more than two together.
TEST_F(AttachedUSB, EmptyTransfersCannotHoldAReceiveForever) {
  for (int i = 0; i < 10; ++i) bus->reads.push_back({""});
  EXPECT_EQ(errorOf([&] { receiveReply(); }), "usb receive error");
  EXPECT_EQ(bus->readLengths.size(), 3u);

  bus->reads.clear();
  bus->readLengths.clear();
  const std::string reply = framed(8);
  for (const std::string& piece : {std::string(), std::string(), reply.substr(0, 2), std::string(),
                                   std::string(), reply.substr(2) + filler(3)}) {
    bus->reads.push_back({piece});
  }
  send(framed(11));
  EXPECT_EQ(receiveReply(), reply) << "empty transfers between progress are harmless";
}

// A stall is still reported as an error, but the halt is cleared on the same endpoint right away.
// The failed transfer is not repeated.
TEST_F(AttachedUSB, StalledEndpointIsClearedForTheNextTransfer) {
  bus->writeResults.push_back(USB_ERROR_PIPE);
  EXPECT_EQ(errorOf([&] { send(framed(11)); }), "usb transmit error");
  EXPECT_EQ(bus->take(), (std::vector<std::string>{"bulk 0x01 64 3000 #0", "clear-halt 0x01 #0"}));

  bus->reads.push_back({"", USB_ERROR_PIPE});
  EXPECT_EQ(errorOf([&] { receiveReply(); }), "usb receive error");
  EXPECT_EQ(bus->take(), (std::vector<std::string>{"bulk 0x81 64 3000 #0", "clear-halt 0x81 #0"}));
  EXPECT_TRUE(connection->isConnected());
}

// Whichever call reports the missing device leads to its closing, and the connection is detached
// from then on. In the third case the read merely stalls, and it is the clearing of the halt that
// finds the device gone.
TEST_F(AttachedUSB, VanishedDeviceDetachesTheConnectionOnce) {
  struct Case {
    const char* what;
    void (*fail)(FakeBus& bus);
    std::string error;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"write", [](FakeBus& b) { b.writeResults.push_back(USB_ERROR_NO_DEVICE); },
       "usb transmit error", {"bulk 0x01 64 3000 #0", "close #0"}},
      {"read", [](FakeBus& b) { b.reads.push_back({"", USB_ERROR_NO_DEVICE}); },
       "usb receive error", {"bulk 0x01 64 3000 #0", "bulk 0x81 64 3000 #0", "close #0"}},
      {"clearing a stall",
       [](FakeBus& b) {
         b.reads.push_back({"", USB_ERROR_PIPE});
         b.devices[0]->clearHaltResult = USB_ERROR_NO_DEVICE;
       },
       "usb receive error",
       {"bulk 0x01 64 3000 #0", "bulk 0x81 64 3000 #0", "clear-halt 0x81 #0", "close #0"}},
  };
  for (const Case& c : cases) {
    attach(64);
    c.fail(*bus);
    // errorOf stops at the first throw, so in the write case no read is attempted and none appears
    // in its calls.
    EXPECT_EQ(errorOf([&] {
                send(framed(11));
                receiveReply();
              }),
              c.error)
        << c.what;
    EXPECT_EQ(bus->take(), c.calls) << c.what;
    EXPECT_FALSE(connection->isConnected());
    EXPECT_EQ(connection->name(), "none");

    std::string bytes = framed(11);
    uint32_t count = 11;
    EXPECT_THROW(connection->transmit(bytes, count), vireo::NotConnectedError);
    EXPECT_THROW(connection->receive(bytes, count), vireo::NotConnectedError);
    EXPECT_EQ(vireo::lastError().message(), "not connected");
    // The log was emptied above, so a lone exit shows that the two refused calls made no transfer
    // and that destroying the connection did not close the device again.
    connection.reset();
    EXPECT_EQ(bus->take(), std::vector<std::string>{"exit"}) << c.what << ": closed only once";
  }
}

// The inner block destroys the connection before the log is checked, so the destructor is covered
// too: with no library started there is no exit call either.
TEST(UnattachedUSB, TransfersSayNotConnectedAndTouchNothing) {
  auto bus = std::make_shared<FakeBus>();
  bus->add();
  {
    auto connection = connectionOn(bus);
    EXPECT_EQ(connection->name(), "none");
    EXPECT_FALSE(connection->isConnected());
    std::string bytes = framed(11);
    uint32_t count = 11;
    EXPECT_THROW(connection->transmit(bytes, count), vireo::NotConnectedError);
    EXPECT_THROW(connection->receive(bytes, count), vireo::NotConnectedError);
    EXPECT_THROW(connection->fill(bytes, count), vireo::NotConnectedError);
    EXPECT_EQ(vireo::lastError().message(), "not connected");
    EXPECT_EQ(vireo::lastError().code(), -1);
    EXPECT_EQ(bytes, framed(11));
  }
  EXPECT_TRUE(bus->calls.empty()) << "not even the library is started";
}

}  // namespace

namespace {

// Bytes 64 to 199 of a 200-byte reply are still to come. transmit has to read them off first, or
// they would be taken for the reply to the new request.
TEST_F(AttachedUSB, ADistrustedReplyIsDrainedBeforeTheNextRequest) {
  // The device is still sending the rest of a reply the client gave up on.
  bus->reads.push_back({framed(200).substr(64, 64)});
  bus->reads.push_back({framed(200).substr(128, 72)});
  connection->distrust();
  bus->take();
  send(framed(11));
  // Two short-timed reads took the stale bytes and a third found silence;
  // only then did the request go out.
  EXPECT_EQ(bus->take(), (std::vector<std::string>{"bulk 0x81 65536 50 #0", "bulk 0x81 65536 50 #0",
                                                   "bulk 0x81 65536 50 #0", "bulk 0x01 64 3000 #0"}));
  bus->reads.push_back({framed(9) + filler(55)});
  EXPECT_EQ(receiveReply(), framed(9));
  bus->take();
  // Drained once: the next exchange waits for nothing.
  send(framed(11));
  EXPECT_EQ(bus->take().front(), "bulk 0x01 64 3000 #0");
}

// The drain itself finds the device gone: it is closed, the request is not written, and transmit
// reports not connected instead of a transmit error.
TEST_F(AttachedUSB, ADeviceThatVanishesWhileADistrustedReplyIsDrainedSendsNothing) {
  bus->reads.push_back({"", USB_ERROR_NO_DEVICE});
  connection->distrust();
  bus->take();
  std::string bytes = framed(11);
  uint32_t count = 11;
  EXPECT_THROW(connection->transmit(bytes, count), vireo::NotConnectedError);
  EXPECT_EQ(bus->take(), (std::vector<std::string>{"bulk 0x81 65536 50 #0", "close #0"}));
  EXPECT_FALSE(connection->isConnected());
}

}  // namespace

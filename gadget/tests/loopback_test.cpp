// USBConnection and a vireo client against the carrier, over a simulated
// bus with USB's packet rules: a transfer ends when its buffer is full or
// a short packet ends it, and a device transfer may span host transfers.
// A framing mistake on either side shows up as a time-out or a corrupt
// message here.
#include <gtest/gtest.h>
#include <linux/usb/functionfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "client/vireo.h"
#include "gadget/carrier.h"
#include "server/testdevice/testdevice.h"
#include "transport/usb_connection.h"

namespace {

constexpr uint8_t kIn = 0x81, kOut = 0x02;  // as dummy_hcd numbers them

// The device's side of the bus: its one pending transfer.
struct BusPort : gadget::EndpointPort {
  uint16_t packet;
  gadget::GadgetCarrier* carrier = nullptr;
  std::vector<uint8_t> outQueue;  // host bytes not yet taken by a device read
  bool reading = false, writing = false;
  size_t readLength = 0;
  std::vector<uint8_t> readBuffer;
  std::vector<uint8_t> writeBuffer;
  size_t writeOffset = 0;
  unsigned long deviceReads = 0, deviceWrites = 0;
  size_t mostQueued = 0;  // replies the device held at once

  explicit BusPort(uint16_t p) : packet(p) {}
  uint16_t packetSize() override { return packet; }
  int submitRead(size_t length) override {
    reading = true;
    readLength = length;
    readBuffer.clear();
    ++deviceReads;
    return 0;
  }
  int submitWrite(const uint8_t* data, size_t length) override {
    writing = true;
    writeBuffer.assign(data, data + length);
    writeOffset = 0;
    ++deviceWrites;
    return 0;
  }
  void cancel() override {}
  void stallSetup(bool) override {}

  // Moves host bytes into the device's reads; the host sends whole packets.
  void pumpOut() {
    while (reading && !outQueue.empty()) {
      const size_t n = std::min(readLength - readBuffer.size(), outQueue.size());
      readBuffer.insert(readBuffer.end(), outQueue.begin(), outQueue.begin() + n);
      outQueue.erase(outQueue.begin(), outQueue.begin() + n);
      if (readBuffer.size() < readLength) return;  // waits for more packets
      reading = false;
      std::vector<uint8_t> done = readBuffer;
      carrier->readDone(static_cast<long>(done.size()), done.data());
      mostQueued = std::max(mostQueued, carrier->repliesQueued());
    }
  }
};

class LoopbackBackend : public USBBackend {
 public:
  explicit LoopbackBackend(BusPort& port) : port_(port) {}
  int init() override { return 0; }
  void exit() override {}
  long getDeviceList(libusb_device*** list) override {
    list_[0] = reinterpret_cast<libusb_device*>(&port_);
    list_[1] = nullptr;
    *list = list_;
    return 1;
  }
  void freeDeviceList(libusb_device**) override {}
  int getDeviceDescriptor(libusb_device*, USBDeviceIds& ids) override {
    ids = {0x1209, 0x0001, 1};
    return 0;
  }
  uint8_t busNumber(libusb_device*) override { return 1; }
  uint8_t deviceAddress(libusb_device*) override { return 2; }
  int open(libusb_device*, libusb_device_handle** handle) override {
    *handle = reinterpret_cast<libusb_device_handle*>(&port_);
    return 0;
  }
  int getConfigDescriptor(libusb_device*, USBConfigSummary& config) override {
    config = {1, 0, 0, 2, port_.packet, kIn, kOut};
    return 0;
  }
  int setConfiguration(libusb_device_handle*, int) override { return 0; }
  int claimInterface(libusb_device_handle*, int) override { return 0; }
  int setAltSetting(libusb_device_handle*, int, int) override { return 0; }
  int clearHalt(libusb_device_handle*, uint8_t) override { return 0; }
  int stringDescriptor(libusb_device_handle*, uint8_t, std::string&) override { return -1; }
  int kernelDriverActive(libusb_device_handle*, int) override { return 0; }
  int releaseInterface(libusb_device_handle*, int) override { return 0; }
  void close(libusb_device_handle*) override {}

  int bulkTransfer(libusb_device_handle*, uint8_t endpoint, uint8_t* data, int length,
                   int& transferred, unsigned) override {
    ++hostTransfers;
    transferred = 0;
    const size_t want = static_cast<size_t>(length);
    if (endpoint == kOut) {
      EXPECT_EQ(want % port_.packet, 0u) << "the host sends whole packets";
      port_.outQueue.insert(port_.outQueue.end(), data, data + want);
      port_.pumpOut();
      // Packets the device takes no read for are refused (NAKed) until the
      // host gives up on the transfer.
      const size_t refused = port_.outQueue.size();
      port_.outQueue.clear();
      transferred = static_cast<int>(want - std::min(want, refused));
      return refused == 0 ? USB_SUCCESS : USB_ERROR_TIMEOUT;
    }
    EXPECT_EQ(endpoint, kIn);
    size_t got = 0;
    while (got < want && port_.writing) {
      const size_t n = std::min(want - got, port_.writeBuffer.size() - port_.writeOffset);
      std::memcpy(data + got, port_.writeBuffer.data() + port_.writeOffset, n);
      got += n;
      port_.writeOffset += n;
      if (port_.writeOffset < port_.writeBuffer.size()) break;  // host transfer full
      port_.writing = false;
      const bool shortEnd = port_.writeBuffer.size() % port_.packet != 0;
      port_.carrier->writeDone(static_cast<long>(port_.writeBuffer.size()));
      port_.pumpOut();
      if (shortEnd) break;
    }
    transferred = static_cast<int>(got);
    // Full packets and nothing more to send: the host would wait in vain.
    return got == want ? USB_SUCCESS : got % port_.packet != 0 ? USB_SUCCESS : USB_ERROR_TIMEOUT;
  }

  unsigned long hostTransfers = 0;

 private:
  BusPort& port_;
  libusb_device* list_[2];
};

struct Loopback {
  orlop::StyxServer server{};
  BusPort port;
  LoopbackBackend* backend;
  std::unique_ptr<gadget::GadgetCarrier> carrier;
  std::unique_ptr<USBConnection> usb;

  explicit Loopback(uint16_t packet) : port(packet) {
    EXPECT_NE(orlop::buildTestDevice(server, nullptr, nullptr), nullptr);
    carrier = std::make_unique<gadget::GadgetCarrier>(server, port);
    port.carrier = carrier.get();
    auto owned = std::make_unique<LoopbackBackend>(port);
    backend = owned.get();
    usb = std::make_unique<USBConnection>(std::move(owned));
    carrier->event(FUNCTIONFS_ENABLE);
    EXPECT_TRUE(usb->search(0x1209, 0x0001));
  }
  ~Loopback() {
    usb.reset();
    carrier.reset();
    orlop::serverRelease(&server);
  }
};

std::string crcText(const std::string& bytes) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X",
                orlop::crc32Update(0, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return std::string(text) + '\0';
}

TEST(GadgetLoopback, EveryMessageSizeCrossesInBothDirections) {
  for (uint16_t packet : {uint16_t{64}, uint16_t{512}}) {
    Loopback bus(packet);
    vireo::Client client(bus.usb.get());
    std::string msg;
    client.readAll("msg", msg, 100);
    EXPECT_EQ(msg, "orlop test") << packet;

    // Writes of every length around the packet boundaries, then one
    // stream of the largest messages, all folded into the data-in CRC.
    std::string all;
    for (uint32_t n = 1; n <= 3u * packet + 2; ++n) {
      const std::string piece(n, static_cast<char>(n));
      client.writeAll("lg/datain", piece);
      all += piece;
    }
    const std::string big(200 * 1024, 'b');
    client.writeAll("lg/datain", big);
    all += big;
    std::string crc;
    client.readAll("lg/dataincrc", crc, 100);
    EXPECT_EQ(crc, crcText(all)) << packet;

    // Reads of every length around the boundaries from dataout.
    for (uint16_t n = 1; n <= 3u * packet + 2; ++n) {
      std::string got;
      uint16_t count = n;
      vireo::Fid out(&client, "lg/dataout", vireo::OpenMode::read());
      out.read(got, count, 0);
      ASSERT_EQ(got.size(), n) << packet;
    }
  }
}

// USB pipelines by default: a window of Treads goes out before the first
// reply is read, over a bus that refuses packets no device read takes.
TEST(GadgetLoopback, RequestsSentAheadOfTheirRepliesAreServedInOrder) {
  for (uint32_t window : {8u, 64u}) {
    Loopback bus(512);
    ASSERT_TRUE(bus.usb->pipelines());
    EXPECT_EQ(bus.usb->window(), 8u);
    bus.usb->setWindow(window);
    vireo::Client client(bus.usb.get());
    const std::string all(64 * 8192 + 3, 'x');
    client.writeAll("lg/datain", all);
    std::string crc;
    client.readAll("lg/dataincrc", crc, 100);
    EXPECT_EQ(crc, crcText(all)) << window;
    std::string out;
    client.readAll("lg/dataout", out, 300000);
    EXPECT_EQ(out.size(), 300000u) << window;
    EXPECT_GT(bus.port.mostQueued, 1u) << "requests were sent ahead of replies";
  }
}

TEST(GadgetLoopback, ASmallTransactionIsOneTransferEachWay) {
  Loopback bus(512);
  vireo::Client client(bus.usb.get());
  vireo::Fid root(&client, "/");
  const unsigned long host = bus.backend->hostTransfers;
  const unsigned long reads = bus.port.deviceReads, writes = bus.port.deviceWrites;
  root.stat();
  EXPECT_EQ(bus.backend->hostTransfers - host, 2u);
  EXPECT_EQ(bus.port.deviceReads - reads, 1u);
  EXPECT_EQ(bus.port.deviceWrites - writes, 1u);
}

}  // namespace

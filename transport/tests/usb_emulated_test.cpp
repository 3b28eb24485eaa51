// USBConnection over the real libusb-1.0 against the emulated device. Runs
// under umockdev-wrapper, which redirects sysfs and /dev into the testbed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "client/tests/two_clients.h"
#include "client/vireo.h"
#include "server/testdevice/testdevice.h"
#include "transport/tests/usbemu/usbemu.h"
#include "transport/usb_connection.h"
#include "transport/usb_devices.h"

namespace {

// Drives USBConnection, and a vireo::Client on top of it, through real transfers to an emulated
// device that is started once for the fixture's suite. Each fixture test begins with the fault
// cleared and a connection attached; a test that needs trouble sets a fault afterwards, makes a
// call and looks at the error or the recovery. The fault setting and the contents of the device's
// files outlive a single test, so faults are cleared between tests and running values are read
// before they are compared.
constexpr uint16_t kVendor = 0x1209;
constexpr uint16_t kProduct = 0x0001;

class EmulatedUSB : public ::testing::Test {
 protected:
  // A failed start is remembered rather than asserted here: SetUp then fails each test with a
  // message, and the stop below is skipped.
  static void SetUpTestSuite() { started_ = wicket_usbemu_start(kVendor, kProduct) == 0; }
  static void TearDownTestSuite() {
    if (started_) wicket_usbemu_stop();
  }
  void SetUp() override {
    ASSERT_TRUE(started_) << "the emulated device did not start";
    // Cleared before the search, since a fault such as BUSY makes the search throw instead of
    // attaching.
    wicket_usbemu_set_fault(WICKET_USBEMU_NONE);
    ASSERT_TRUE(connection.search(kVendor, kProduct));
  }
  // Also runs after a body that an ASSERT cut short, so a fault set there does not leak into the
  // next test.
  void TearDown() override { wicket_usbemu_set_fault(WICKET_USBEMU_NONE); }

  static bool started_;
  USBConnection connection;
};

bool EmulatedUSB::started_ = false;

// Keeps the order in which the directory yields its entries, so a comparison with kUtil checks
// order as well as content.
std::vector<std::string> namesIn(vireo::Client& client, const std::string& path) {
  std::vector<std::string> names;
  const vireo::Directory directory(&client, path);
  for (const vireo::Dirent& entry : directory.entries()) {
    names.push_back(entry.name());
  }
  return names;
}

// The file holds eight hex digits and a closing NUL, hence 9 bytes. The NUL is cut off and the
// digits are parsed in base 16: "0000002a" gives 42.
uint32_t crcShownBy(vireo::Client& client, const std::string& path) {
  std::string text;
  client.readAll(path, text, 100);
  EXPECT_EQ(text.size(), 9u);
  EXPECT_EQ(text.back(), '\0');
  return static_cast<uint32_t>(std::stoul(text.substr(0, 8), nullptr, 16));
}

const std::vector<std::string> kUtil = {"float",   "enumstr", "enum",    "boolw", "boolr",  "u32hex9",
                                        "u32hex8", "u32hex6", "u32hex4", "u32hex2", "u32hex", "u32",
                                        "s32",     "data",    "msg",     "bool"};

TEST_F(EmulatedUSB, TwoClientsOnOneConnectionKeepApart) {
  vireotest::checkTwoClientsKeepApart(connection);
}

TEST_F(EmulatedUSB, AttachesAndWorksTheTestDevice) {
  EXPECT_EQ(connection.name(), "USB");
  EXPECT_EQ(connection.packetSize(), 64u);
  vireo::Client client(&connection);
  EXPECT_EQ(namesIn(client, "/util"), kUtil);

  std::string text;
  EXPECT_EQ(client.readAll("msg", text, 1000), 10);
  EXPECT_EQ(text, "orlop test");

  // Above 2147483647 but below 4294967295, so a signed 32-bit conversion on the way would not give
  // the same text back.
  client.writeAll("/util/u32", "4000000123");
  text.clear();
  client.readAll("/util/u32", text, 100);
  EXPECT_EQ(text, "4000000123");
}

TEST_F(EmulatedUSB, StreamsManyTransfersIntact) {
  vireo::Client client(&connection);
  std::string bytes(100 * 1024, '\0');
  // For i = 0, 1, 2 this gives 0x00, 0xdd, 0xbb, and the pattern repeats after 2048 bytes. A
  // 64-byte packet that is lost or swapped with its neighbour therefore changes the data the CRC
  // is taken over.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  // The device's CRC runs on from earlier writes, so its value before this transfer is the seed
  // for the expected one.
  const uint32_t before = crcShownBy(client, "/lg/dataincrc");
  {
    // The inner scope ends the file's life before the CRC is read back.
    vireo::File in(&client, "/lg/datain", vireo::OpenMode::write());
    EXPECT_EQ(in.writeAll(bytes), bytes.size());
  }
  const uint32_t expected =
      orlop::crc32Update(before, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  EXPECT_EQ(crcShownBy(client, "/lg/dataincrc"), expected);
}

TEST_F(EmulatedUSB, RequestReachesTheDeviceFilledWithOnes) {
  // Tclunk of a fid nobody holds: one 64-byte transfer, answered by Rerror.
  std::string tclunk("\x0b\x00\x00\x00\x78\x01\x00\x63\x00\x00\x00", 11);
  // The counter keeps running, so the check is on its growth: a request of 11 bytes in a 64-byte
  // transfer leaves 64 - 11 = 53 bytes of filler.
  const unsigned long fillerBefore = wicket_usbemu_filler_seen();
  uint32_t count = 11;
  connection.transmit(tclunk, count);
  std::string reply;
  // The size field is fetched alone, because it tells how much of the reply is left to read.
  count = 4;
  connection.receive(reply, count);
  ASSERT_EQ(count, 4u);
  // The low size byte is enough for a reply shorter than 256 bytes. The size counts its own 4
  // bytes, which have been read already. receive adds to the string, so reply ends up as the whole
  // message with its type at index 4.
  count = static_cast<uint32_t>(static_cast<uint8_t>(reply[0]) - 4);
  connection.receive(reply, count);
  connection.endReply();
  EXPECT_EQ(wicket_usbemu_filler_seen() - fillerBefore, 53u);
  ASSERT_GT(reply.size(), 4u);
  EXPECT_EQ(static_cast<uint8_t>(reply[4]), 107) << "Rerror";
  EXPECT_NE(reply.find("no such fid"), std::string::npos);
  EXPECT_TRUE(connection.receiveBuffer().empty());
}

TEST_F(EmulatedUSB, RepliesInTinyTransfersAreGathered) {
  // Set after SetUp has attached, so it acts on the client's traffic; the listing must come out as
  // it does with full transfers.
  wicket_usbemu_set_fault(WICKET_USBEMU_TRICKLE);
  vireo::Client client(&connection);
  EXPECT_EQ(namesIn(client, "/util"), kUtil);
}

TEST(EmulatedUSBSearch, OtherIdsFindNothing) {
  USBConnection connection;
  EXPECT_FALSE(connection.search(kVendor, kProduct + 1));
  EXPECT_FALSE(connection.isConnected());
  EXPECT_EQ(connection.name(), "none");
}

// Two more devices share ids of their own (so the first device's tests
// are not disturbed): told apart by serial number.
constexpr uint16_t kTwinProduct = 0x0010;

TEST_F(EmulatedUSB, SerialNumberPicksOneOfTwinsAndTheListingShowsThem) {
  // Statics, so the twins are added when the body first runs and not again if it is repeated in
  // the same process.
  static const int first = wicket_usbemu_add(kVendor, kTwinProduct, "TWIN-A", 0);
  static const int second = wicket_usbemu_add(kVendor, kTwinProduct, "TWIN-B", 0);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, first);

  std::vector<std::string> seen;
  for (const USBDeviceInfo& d : listUSBDevices()) {
    // Ids come out in decimal: 0x0010 shows as 16.
    seen.push_back(std::to_string(d.productId) + " " + std::to_string(d.bus) + ":" +
                   std::to_string(d.address) + " " + d.serial + (d.canOpen ? " open" : " shut"));
  }
  // Frees the check from the order of the listing. The row starting "1 " sorts before those
  // starting "16", as a space is below '6'.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"1 1:2 WICKET-EMU-1 open", "16 1:3 TWIN-A open",
                                            "16 1:4 TWIN-B open"}));

  // The twin that is asked for answers; a fault set on it shows it is that one.
  for (const char* serial : {"TWIN-A", "TWIN-B"}) {
    SCOPED_TRACE(serial);
    USBConnection usb;
    ASSERT_TRUE(usb.search(kVendor, kTwinProduct, serial));
    vireo::Client client(&usb);
    EXPECT_EQ(namesIn(client, "/util"), kUtil);
    const int other = std::string(serial) == "TWIN-A" ? second : first;
    // With the other twin silenced, stat can succeed only if this connection talks to the one
    // asked for.
    wicket_usbemu_set_device_fault(other, WICKET_USBEMU_SILENT);
    EXPECT_TRUE(client.stat(1).isDirectory());
    // Cleared within the round, because the twin silenced while TWIN-A is tested is the one
    // searched for next.
    wicket_usbemu_set_device_fault(other, WICKET_USBEMU_NONE);
  }
  USBConnection none;
  EXPECT_FALSE(none.search(kVendor, kTwinProduct, "TWIN-C"));
  EXPECT_EQ(none.name(), "none");
}

TEST_F(EmulatedUSB, ClaimFailuresSayWhy) {
  struct Case {
    int fault;
    const char* error;
  };
  const Case cases[] = {
      {WICKET_USBEMU_BUSY,
       "USB device 1209:0001 (bus 1, address 2): busy: interface 0 is claimed by another program"},
      {WICKET_USBEMU_KERNEL_DRIVER,
       "USB device 1209:0001 (bus 1, address 2): interface 0 is held by a kernel driver; unbind "
       "it from the device first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    wicket_usbemu_set_fault(c.fault);
    USBConnection usb;
    // Stays in place if the search does not throw, so the mismatch then explains itself.
    std::string error = "(nothing thrown)";
    try {
      usb.search(kVendor, kProduct);
    } catch (const vireo::Error& e) {
      error = e.message();
    }
    // Lifted before the second search below. That search uses the same object, so it also shows
    // that a failed claim leaves the connection fit for another try.
    wicket_usbemu_set_fault(WICKET_USBEMU_NONE);
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(usb.isConnected());
    EXPECT_TRUE(usb.search(kVendor, kProduct)) << "free again";
  }
}

TEST_F(EmulatedUSB, FaultsEndInAnErrorAndLeaveTheConnectionSane) {
  struct Case {
    int fault;
    const char* error;
    // False where the failure must detach the connection, after which a call throws
    // NotConnectedError.
    bool staysAttached;
  };
  const Case cases[] = {
      {WICKET_USBEMU_SILENT, "usb receive error", true},
      {WICKET_USBEMU_SHORT, "usb receive error", true},
      {WICKET_USBEMU_STALL_IN, "usb receive error", true},
      {WICKET_USBEMU_STALL_OUT, "usb transmit error", true},
      {WICKET_USBEMU_REMOVE, "usb receive error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    wicket_usbemu_set_fault(WICKET_USBEMU_NONE);
    USBConnection usb;
    ASSERT_TRUE(usb.search(kVendor, kProduct));
    vireo::Client client(&usb);

    // Set once the search is through, so that the failure falls on the stat call and not on
    // attaching.
    wicket_usbemu_set_fault(c.fault);
    const auto start = std::chrono::steady_clock::now();
    std::string error = "(nothing thrown)";
    try {
      client.stat(1);
    } catch (const vireo::Error& e) {
      error = e.message();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, c.error);
    // A device that does not answer costs one time-out, and never a hang.
    EXPECT_LT(took, std::chrono::milliseconds(3000 + 5000));
    EXPECT_EQ(usb.isConnected(), c.staysAttached);

    wicket_usbemu_set_fault(WICKET_USBEMU_NONE);
    if (c.staysAttached) {
      // Same client and connection as the failed call, so leftovers of that exchange must not be
      // taken for this answer.
      EXPECT_TRUE(client.stat(1).isDirectory()) << "the next call works";
      EXPECT_EQ(namesIn(client, "/util"), kUtil);
    } else {
      EXPECT_THROW(client.stat(1), vireo::NotConnectedError);
    }
  }
}

TEST_F(EmulatedUSB, SilentDeviceTimesOutAfterThreeSeconds) {
  vireo::Client client(&connection);
  wicket_usbemu_set_fault(WICKET_USBEMU_SILENT);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.stat(1), vireo::Error);
  // Set 100 ms below the 3000 ms time-out to allow for timer rounding; the test above holds the
  // upper bound.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
}

}  // namespace

// Finding and opening the device, and what the connection leaves behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "transport/tests/usb_test_util.h"
#include "transport/usb_devices.h"

namespace {

using Calls = std::vector<std::string>;

// Checks how USBConnection searches, opens and lets go of devices, and how listUSBDevices
// describes them, by comparing the exact calls that reach the backend. Each test on a fake bus
// scripts its devices, runs a search or listing, and takes the log, which empties it for the next
// step. A search starts the library once per connection, goes through the devices in bus order
// until one can be used, and frees the list. The calls below are those for a default device at
// index 0; other tests rewrite the closing index digit to expect the same on another device.
const Calls kOpenFirst = {"descriptor #0",         "open #0",    "config #0",
                          "set-configuration 1 #0", "claim 0 #0", "alt 0 0 #0",
                          "speed #0",               "clear-halt 0x81 #0", "clear-halt 0x01 #0"};

TEST(USBSearch, OpensTheFirstConfigurationInterfaceAndSetting) {
  auto bus = std::make_shared<FakeBus>();
  FakeDevice& device = bus->add();
  // Configuration 3, interface 2 and setting 1 differ from the defaults 1, 0 and 0, so a value
  // that is assumed instead of read from the descriptor shows in the log.
  device.config = {3, 2, 1, 2, 512};
  auto connection = connectionOn(bus);
  ASSERT_TRUE(connection->search(kVendor, kProduct));
  // The list is freed after the device is open, since the device pointers come from it.
  EXPECT_EQ(bus->take(), (Calls{"init", "list", "descriptor #0", "open #0", "config #0",
                                "set-configuration 3 #0", "claim 2 #0", "alt 2 1 #0", "speed #0",
                                "clear-halt 0x81 #0", "clear-halt 0x01 #0", "free"}));
  EXPECT_TRUE(connection->isConnected());
  EXPECT_EQ(connection->name(), "USB");
  EXPECT_EQ(connection->packetSize(), 512u);
  EXPECT_EQ(connection->speed(), USBSpeed::kFull);

  // Destroying the connection must undo the steps in reverse: interface, handle, then library
  // context.
  connection.reset();
  EXPECT_EQ(bus->take(), (Calls{"release 2 #0", "close #0", "exit"}))
      << "released and closed once, on the claimed interface";
}

TEST(USBSearch, BeginsTheSessionWithTversion) {
  auto bus = std::make_shared<FakeBus>();
  bus->add();
  auto connection = connectionOn(bus);
  ASSERT_TRUE(connection->search(kVendor, kProduct));
  // The first and only transfer: Tversion, tag NOTAG, msize 65535, in
  // whole packets; the device's answer sets the message size.
  ASSERT_EQ(bus->versions.size(), 1u);
  const std::string& sent = bus->versions[0];
  EXPECT_EQ(sent.size() % 64, 0u);
  // Type 100, tag 0xffff, then 65535 as ff ff 00 00. The length is given because the literal holds
  // NULs, at which a plain string constructor would stop.
  EXPECT_EQ(sent.substr(4, 7), std::string("\x64\xff\xff\xff\xff\0\0", 7));
  EXPECT_EQ(sent.substr(11, 8), std::string("\x06\0" "9P2000", 8));
  // The fake answers a Tversion itself and files it under versions, so an entry here would be a
  // further transfer.
  EXPECT_TRUE(bus->writes.empty());
  EXPECT_EQ(connection->maxMessage(), 8192u);
}

TEST(USBSearch, ADeviceOfAnotherDialectIsNamedAndLeftClosed) {
  auto bus = std::make_shared<FakeBus>();
  bus->add();
  // The version is refused only once the device is open and claimed, so the error path has an
  // interface and a handle to give back.
  bus->versionAnswer = rversion(8192, "9P2000.L");
  auto connection = connectionOn(bus);
  EXPECT_EQ(errorOf([&] { connection->search(kVendor, kProduct); }),
            "USB speaks version \"9P2000.L\", not 9P2000");
  EXPECT_FALSE(connection->isConnected());
  const Calls calls = bus->take();
  // No "exit" follows: the library context belongs to the connection object, which is still alive.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (Calls{"release 0 #0", "close #0"}));
}

TEST(USBSearch, SkipsOrReportsUnusableDevicesClosingWhatItOpened) {
  const std::string device = "USB device 1209:0001 (bus 1, address 2): ";
  struct Case {
    const char* why;
    // Changes one thing, or two for the kernel driver, on an otherwise usable device, so the point
    // at which the calls break off belongs to that change.
    std::function<void(FakeDevice&)> spoil;
    Calls calls;        // made on the spoilt device, which comes first on the bus
    std::string error;  // alone on the bus: "" for not found, else what is thrown
  };
  const Case cases[] = {
      {"other vendor", [](FakeDevice& d) { d.ids.idVendor = 0x1208; }, {"descriptor #0"}, ""},
      {"other product", [](FakeDevice& d) { d.ids.idProduct = 0x0002; }, {"descriptor #0"}, ""},
      {"no configuration", [](FakeDevice& d) { d.ids.bNumConfigurations = 0; }, {"descriptor #0"},
       ""},
      {"descriptor unreadable", [](FakeDevice& d) { d.descriptorResult = USB_ERROR_IO; },
       {"descriptor #0"}, ""},
      {"no permission", [](FakeDevice& d) { d.openResult = USB_ERROR_ACCESS; },
       {"descriptor #0", "open #0"},
       device + "permission denied; a udev rule can give access, e.g. SUBSYSTEM==\"usb\", "
                "ATTR{idVendor}==\"1209\", ATTR{idProduct}==\"0001\", TAG+=\"uaccess\""},
      {"open fails otherwise", [](FakeDevice& d) { d.openResult = USB_ERROR_IO; },
       {"descriptor #0", "open #0"}, device + "cannot be opened (usb error -1)"},
      {"configuration unreadable", [](FakeDevice& d) { d.configResult = USB_ERROR_NOT_FOUND; },
       {"descriptor #0", "open #0", "config #0", "close #0"}, ""},
      {"no endpoint", [](FakeDevice& d) { d.config.bNumEndpoints = 0; },
       {"descriptor #0", "open #0", "config #0", "close #0"}, ""},
      {"packet size 0", [](FakeDevice& d) { d.config.wMaxPacketSize = 0; },
       {"descriptor #0", "open #0", "config #0", "close #0"}, ""},
      {"no bulk IN endpoint", [](FakeDevice& d) { d.config.inEndpoint = 0; },
       {"descriptor #0", "open #0", "config #0", "close #0"}, ""},
      {"no bulk OUT endpoint", [](FakeDevice& d) { d.config.outEndpoint = 0; },
       {"descriptor #0", "open #0", "config #0", "close #0"}, ""},
      {"claimed by another program", [](FakeDevice& d) { d.claimResult = USB_ERROR_BUSY; },
       {"descriptor #0", "open #0", "config #0", "set-configuration 1 #0", "claim 0 #0",
        "kernel-driver 0 #0", "close #0"},
       device + "busy: interface 0 is claimed by another program"},
      {"held by a kernel driver",
       [](FakeDevice& d) {
         // The kernel driver is asked about after a BUSY claim, to choose between two messages; a
         // claim that fails with USB_ERROR_IO makes no such call.
         d.claimResult = USB_ERROR_BUSY;
         d.kernelDriver = true;
       },
       {"descriptor #0", "open #0", "config #0", "set-configuration 1 #0", "claim 0 #0",
        "kernel-driver 0 #0", "close #0"},
       device + "interface 0 is held by a kernel driver; unbind it from the device first"},
      {"claim fails otherwise", [](FakeDevice& d) { d.claimResult = USB_ERROR_IO; },
       {"descriptor #0", "open #0", "config #0", "set-configuration 1 #0", "claim 0 #0",
        "close #0"},
       device + "interface 0 cannot be claimed (usb error -1)"},
      {"alternate setting fails", [](FakeDevice& d) { d.altResult = USB_ERROR_IO; },
       {"descriptor #0", "open #0", "config #0", "set-configuration 1 #0", "claim 0 #0",
        "alt 0 0 #0", "close #0"},
       device + "alternate setting 0 cannot be selected (usb error -1)"},
      {"gone at the clear-halt", [](FakeDevice& d) { d.clearHaltResult = USB_ERROR_NO_DEVICE; },
       {"descriptor #0", "open #0", "config #0", "set-configuration 1 #0", "claim 0 #0",
        "alt 0 0 #0", "speed #0", "clear-halt 0x81 #0", "close #0"}, ""},
  };
  for (const Case& c : cases) {
    // Alone on the bus, the spoilt device is not taken.
    auto bus = std::make_shared<FakeBus>();
    c.spoil(bus->add());
    auto connection = connectionOn(bus);
    // An empty error means the device is passed over quietly and the search returns false;
    // otherwise the search must throw that text.
    if (c.error.empty()) {
      EXPECT_FALSE(connection->search(kVendor, kProduct)) << c.why;
    } else {
      EXPECT_EQ(errorOf([&] { connection->search(kVendor, kProduct); }), c.error) << c.why;
    }
    EXPECT_FALSE(connection->isConnected()) << c.why;
    EXPECT_EQ(connection->name(), "none") << c.why;
    Calls expected = {"init", "list"};
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    // Expected in the throwing cases too, so the list is given back before the error leaves the
    // search.
    expected.push_back("free");
    EXPECT_EQ(bus->take(), expected) << c.why;

    // Followed by a good one, the search goes on to it.
    bus->add();
    // The spoilt device is still first on the bus and is tried again, but its failure is not
    // thrown once a later device can be used.
    EXPECT_TRUE(connection->search(kVendor, kProduct)) << c.why;
    // No "init" this time, as the same connection has already started the library.
    expected = {"list"};
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    // Each call is a copy whose last character, the device index, changes from 0 to 1: "open #0"
    // becomes "open #1". This works for indexes of one digit.
    for (std::string call : kOpenFirst) expected.push_back(call.replace(call.size() - 1, 1, "1"));
    expected.push_back("free");
    EXPECT_EQ(bus->take(), expected) << c.why;
    EXPECT_EQ(connection->packetSize(), 64u);
  }
}

// A controller that cannot number the endpoints 1: the pair the descriptors
// name carries every transfer, and detaching forgets what was found.
TEST(USBSearch, UsesTheBulkEndpointsTheDescriptorsName) {
  auto bus = std::make_shared<FakeBus>();
  FakeDevice& device = bus->add();
  // Numbers that differ between IN and OUT and from the usual 0x81 and 0x01, so that neither a
  // fixed address nor one derived from the other would pass.
  device.config.inEndpoint = 0x83;
  device.config.outEndpoint = 0x02;
  device.speed = USBSpeed::kHigh;
  auto connection = connectionOn(bus);
  ASSERT_TRUE(connection->search(kVendor, kProduct));
  Calls calls = bus->take();
  // IN is cleared before OUT, and "free" closes the search.
  EXPECT_EQ(Calls(calls.end() - 3, calls.end()),
            (Calls{"clear-halt 0x83 #0", "clear-halt 0x02 #0", "free"}));
  EXPECT_EQ(connection->inEndpoint(), 0x83);
  EXPECT_EQ(connection->outEndpoint(), 0x02);
  EXPECT_EQ(connection->speed(), USBSpeed::kHigh);
  EXPECT_STREQ(usbSpeedName(connection->speed()), "high speed (480 Mb/s)");

  // The 11 bytes must go out as one full 64-byte packet. A fifth byte of 'r' keeps the fake from
  // taking the request for a Tversion.
  std::string request(11, 'r');
  uint32_t count = 11;
  connection->transmit(request, count);
  bus->reads.push_back({std::string(64, 'x'), USB_SUCCESS});
  std::string into;
  // Asks for 4 bytes, yet the transfer below is for 64: a whole packet is read and the other 60
  // bytes wait in the connection.
  count = 4;
  connection->receive(into, count);
  EXPECT_EQ(bus->take(), (Calls{"bulk 0x02 64 3000 #0", "bulk 0x83 64 3000 #0"}));

  bus->reads.push_back({"", USB_ERROR_NO_DEVICE});
  // More than the 60 bytes still waiting, so another transfer is needed, and that one meets the
  // vanished device.
  count = 100;
  EXPECT_THROW(connection->receive(into, count), vireo::Error);
  EXPECT_EQ(connection->speed(), USBSpeed::kUnknown);
  EXPECT_EQ(connection->inEndpoint(), 0);
  EXPECT_EQ(connection->packetSize(), 0u);
}

TEST(USBSearch, PicksTheDeviceBySerialNumber) {
  auto bus = std::make_shared<FakeBus>();
  for (const char* serial : {"", "A1", "B2"}) {
    FakeDevice& device = bus->add();
    device.serial = serial;
    // Index 0 means the device has no serial string. The first device is therefore opened and
    // closed without a "string" call when a serial is asked for.
    device.ids.iSerialNumber = *serial ? 3 : 0;
  }
  auto connection = connectionOn(bus);
  ASSERT_TRUE(connection->search(kVendor, kProduct, "B2"));
  Calls expected = {"init", "list", "descriptor #0", "open #0", "close #0",
                    "descriptor #1", "open #1", "string 3 #1", "close #1",
                    "descriptor #2", "open #2", "string 3 #2"};
  // The descriptor and open calls of the chosen device are already listed above, with the serial
  // read behind them, so they are left out here. The handle used for reading the serial is kept,
  // not opened anew.
  for (std::string call : kOpenFirst) {
    if (call.rfind("descriptor", 0) == 0 || call.rfind("open", 0) == 0) continue;
    expected.push_back(call.replace(call.size() - 1, 1, "2"));
  }
  expected.push_back("free");
  EXPECT_EQ(bus->take(), expected);

  struct Case {
    const char* why;
    std::string serial;
  };
  for (const Case& c : {Case{"no such serial", "C3"}, Case{"a prefix is not a match", "B"}}) {
    // A new connection for each case, because one that is attached returns true without looking at
    // the bus.
    auto other = connectionOn(bus);
    EXPECT_FALSE(other->search(kVendor, kProduct, c.serial)) << c.why;
  }
  // A serial that cannot be read counts as no match; the search returns false and does not throw.
  bus->devices[2]->serialResult = USB_ERROR_IO;
  EXPECT_FALSE(connectionOn(bus)->search(kVendor, kProduct, "B2")) << "unreadable serial";
  EXPECT_TRUE(connectionOn(bus)->search(kVendor, kProduct)) << "no serial asked: the first";
}

TEST(USBSearch, ReportsTheFirstFailureWhenNothingElseMatches) {
  auto bus = std::make_shared<FakeBus>();
  // Two devices fail for different reasons and a third has another product id, so the error shows
  // which failure is kept: the one met first.
  bus->add().openResult = USB_ERROR_ACCESS;
  bus->add().claimResult = USB_ERROR_BUSY;
  bus->add().ids.idProduct = 0x0002;
  const std::string error = errorOf([&] { connectionOn(bus)->search(kVendor, kProduct); });
  EXPECT_EQ(error.rfind("USB device 1209:0001 (bus 1, address 2): permission denied", 0), 0u)
      << error;
  EXPECT_EQ(vireo::lastError().code(), -1);
  // With a serial asked for, an unopenable device may be the one: its
  // failure is still reported.
  EXPECT_NE(errorOf([&] { connectionOn(bus)->search(kVendor, kProduct, "X"); }).find("permission"),
            std::string::npos);
}

TEST(USBList, DescribesEveryDeviceAndClosesWhatItOpened) {
  auto bus = std::make_shared<FakeBus>();
  FakeDevice& open = bus->add();
  open.serial = "S-1";
  open.ids.iSerialNumber = 3;
  FakeDevice& refused = bus->add();
  refused.openResult = USB_ERROR_ACCESS;
  refused.ids.idVendor = 0xabcd;
  refused.bus = 4;
  bus->add().descriptorResult = USB_ERROR_IO;
  // Lives on the stack and serves two listings, so it stays the caller's; listUSBDevices must not
  // delete it.
  FakeBackend backend(bus);
  const std::vector<USBDeviceInfo> devices = listUSBDevices(&backend);
  auto row = [](const USBDeviceInfo& d) {
    // Ids print in decimal: 0x1209 is 4617 and 0xabcd is 43981. The device with the unreadable
    // descriptor shows vendor 0 but still has its bus and address.
    return std::to_string(d.vendorId) + " " + std::to_string(d.bus) + " " +
           std::to_string(d.address) + " [" + d.serial + "] " + (d.canOpen ? "open " : "shut ") +
           d.problem.substr(0, 30);
  };
  std::vector<std::string> rows;
  for (const USBDeviceInfo& d : devices) rows.push_back(row(d));
  EXPECT_EQ(rows, (std::vector<std::string>{"4617 1 2 [S-1] open ",
                                            "43981 4 3 [] shut permission denied; a udev rule",
                                            "0 1 4 [] shut device descriptor unreadable"}));
  // A device that refuses to open gets no "close", and one without a descriptor is not opened. The
  // listing starts the library and gives it back itself, unlike a connection, which holds on to
  // it.
  EXPECT_EQ(bus->take(), (Calls{"init", "list", "descriptor #0", "open #0", "string 3 #0",
                                "close #0", "descriptor #1", "open #1", "descriptor #2", "free",
                                "exit"}));

  bus->initResult = USB_ERROR_OTHER;
  EXPECT_EQ(errorOf([&] { listUSBDevices(&backend); }), "usb init error");
  // A null backend stands for a library that could not be loaded, and the error must name that
  // library.
  EXPECT_NE(errorOf([&] { listUSBDevices(nullptr); }).find("libusb-1.0"), std::string::npos);
}

TEST(USBSearch, IgnoresFailuresOfSetConfigurationAndClearHalt) {
  auto bus = std::make_shared<FakeBus>();
  FakeDevice& device = bus->add();
  // The search goes on past this result, so a device that will not take the configuration can
  // still be claimed.
  device.setConfigurationResult = USB_ERROR_BUSY;
  // A stall reported here is ignored, whereas USB_ERROR_NO_DEVICE at the same step makes the
  // search pass the device over, as the table of unusable devices shows.
  device.clearHaltResult = USB_ERROR_PIPE;
  auto connection = connectionOn(bus);
  EXPECT_TRUE(connection->search(kVendor, kProduct));
}

TEST(USBSearch, NothingFoundLeavesTheConnectionUnattached) {
  auto bus = std::make_shared<FakeBus>();
  auto connection = connectionOn(bus);
  EXPECT_FALSE(connection->search(kVendor, kProduct));
  // An empty list is still a list that was handed out, so it has to be freed.
  EXPECT_EQ(bus->take(), (Calls{"init", "list", "free"}));

  bus->listResult = -11;  // no memory for the list
  // Failing to get a list counts as finding nothing: the result is false, without an exception.
  EXPECT_FALSE(connection->search(kVendor, kProduct));
  EXPECT_EQ(bus->take(), (Calls{"list"})) << "started once; no list to free";
  EXPECT_EQ(connection->name(), "none");

  connection.reset();
  EXPECT_EQ(bus->take(), (Calls{"exit"})) << "a context that was made is given back";
}

TEST(USBSearch, AttachedConnectionTouchesNothing) {
  auto bus = std::make_shared<FakeBus>();
  bus->add();
  auto connection = connectionOn(bus);
  ASSERT_TRUE(connection->search(kVendor, kProduct));
  // Drops the calls of the first search, so the empty log at the end speaks for the later ones.
  bus->take();
  bus->add();
  EXPECT_TRUE(connection->search(kVendor, kProduct));
  // An attached connection answers true for ids that match nothing on the bus, so true does not
  // mean that the ids given here were found. Looking for another device takes another connection.
  EXPECT_TRUE(connection->search(0x0000, 0x0000));
  EXPECT_TRUE(bus->calls.empty());
}

TEST(USBSearch, LibraryThatCannotStartIsAnError) {
  auto bus = std::make_shared<FakeBus>();
  bus->initResult = USB_ERROR_OTHER;
  {
    // The scope destroys the connection before the log is read, so an "exit" from its destructor
    // would be seen.
    auto connection = connectionOn(bus);
    EXPECT_EQ(errorOf([&] { connection->search(kVendor, kProduct); }), "usb init error");
    EXPECT_EQ(vireo::lastError().code(), -1);
  }
  EXPECT_EQ(bus->take(), (Calls{"init"})) << "no exit for a context never made";
}

TEST(USBSearch, WithoutLibusbTheSearchNamesTheMissingLibrary) {
  // The null backend is passed on purpose; a default-constructed connection would use the real
  // libusb. With parentheses in place of the braces this line would declare a function.
  USBConnection connection{std::unique_ptr<USBBackend>()};
  const std::string error = errorOf([&] { connection.search(kVendor, kProduct); });
  EXPECT_NE(error.find("libusb-1.0"), std::string::npos) << error;
  EXPECT_FALSE(connection.isConnected());
}

TEST(USBSearch, ConnectionNeverSearchedTouchesNothing) {
  auto bus = std::make_shared<FakeBus>();
  bus->add();
  // Destroyed before any search. The library is started by the first search and not by the
  // constructor, so there is nothing to give back.
  connectionOn(bus).reset();
  EXPECT_TRUE(bus->calls.empty());
}

}  // namespace

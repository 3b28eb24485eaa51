// Finding and opening the device, and what the connection leaves behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "transport/tests/usb_test_util.h"

namespace {

using Calls = std::vector<std::string>;

const Calls kOpenFirst = {"descriptor #0",         "open #0",    "config #0",
                          "set-configuration 1 #0", "claim 0 #0", "alt 0 0 #0",
                          "speed #0",               "clear-halt 0x81 #0", "clear-halt 0x01 #0"};

TEST(USBSearch, OpensTheFirstConfigurationInterfaceAndSetting) {
  auto bus = std::make_shared<FakeBus>();
  FakeDevice& device = bus->add();
  device.config = {3, 2, 1, 2, 512};
  auto connection = connectionOn(bus);
  ASSERT_TRUE(connection->search(kVendor, kProduct));
  EXPECT_EQ(bus->take(), (Calls{"init", "list", "descriptor #0", "open #0", "config #0",
                                "set-configuration 3 #0", "claim 2 #0", "alt 2 1 #0", "speed #0",
                                "clear-halt 0x81 #0", "clear-halt 0x01 #0", "free"}));
  EXPECT_TRUE(connection->isConnected());
  EXPECT_EQ(connection->name(), "USB");
  EXPECT_EQ(connection->packetSize(), 512u);
  EXPECT_EQ(connection->speed(), USBSpeed::kFull);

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
  EXPECT_EQ(sent.substr(4, 7), std::string("\x64\xff\xff\xff\xff\0\0", 7));
  EXPECT_EQ(sent.substr(11, 8), std::string("\x06\0" "9P2000", 8));
  EXPECT_TRUE(bus->writes.empty());
  EXPECT_EQ(connection->maxMessage(), 8192u);
}

TEST(USBSearch, ADeviceOfAnotherDialectIsNamedAndLeftClosed) {
  auto bus = std::make_shared<FakeBus>();
  bus->add();
  bus->versionAnswer = rversion(8192, "9P2000.L");
  auto connection = connectionOn(bus);
  EXPECT_EQ(errorOf([&] { connection->search(kVendor, kProduct); }),
            "USB speaks version \"9P2000.L\", not 9P2000");
  EXPECT_FALSE(connection->isConnected());
  const Calls calls = bus->take();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (Calls{"release 0 #0", "close #0"}));
}

TEST(USBSearch, SkipsUnusableDevicesClosingWhatItOpened) {
  struct Case {
    const char* why;
    std::function<void(FakeDevice&)> spoil;
    Calls calls;  // made on the spoilt device, which comes first on the bus
  };
  const Case cases[] = {
      {"other vendor", [](FakeDevice& d) { d.ids.idVendor = 0x1208; }, {"descriptor #0"}},
      {"other product", [](FakeDevice& d) { d.ids.idProduct = 0x0002; }, {"descriptor #0"}},
      {"no configuration", [](FakeDevice& d) { d.ids.bNumConfigurations = 0; }, {"descriptor #0"}},
      {"descriptor unreadable", [](FakeDevice& d) { d.descriptorResult = USB_ERROR_IO; },
       {"descriptor #0"}},
      {"open fails", [](FakeDevice& d) { d.openResult = -3 /* access */; },
       {"descriptor #0", "open #0"}},
      {"configuration unreadable", [](FakeDevice& d) { d.configResult = USB_ERROR_NOT_FOUND; },
       {"descriptor #0", "open #0", "config #0", "close #0"}},
      {"no endpoint", [](FakeDevice& d) { d.config.bNumEndpoints = 0; },
       {"descriptor #0", "open #0", "config #0", "close #0"}},
      {"packet size 0", [](FakeDevice& d) { d.config.wMaxPacketSize = 0; },
       {"descriptor #0", "open #0", "config #0", "close #0"}},
      {"no bulk IN endpoint", [](FakeDevice& d) { d.config.inEndpoint = 0; },
       {"descriptor #0", "open #0", "config #0", "close #0"}},
      {"no bulk OUT endpoint", [](FakeDevice& d) { d.config.outEndpoint = 0; },
       {"descriptor #0", "open #0", "config #0", "close #0"}},
      {"claim fails", [](FakeDevice& d) { d.claimResult = USB_ERROR_BUSY; },
       {"descriptor #0", "open #0", "config #0", "set-configuration 1 #0", "claim 0 #0",
        "close #0"}},
      {"alternate setting fails", [](FakeDevice& d) { d.altResult = USB_ERROR_IO; },
       {"descriptor #0", "open #0", "config #0", "set-configuration 1 #0", "claim 0 #0",
        "alt 0 0 #0", "close #0"}},
      {"gone at the clear-halt", [](FakeDevice& d) { d.clearHaltResult = USB_ERROR_NO_DEVICE; },
       {"descriptor #0", "open #0", "config #0", "set-configuration 1 #0", "claim 0 #0",
        "alt 0 0 #0", "speed #0", "clear-halt 0x81 #0", "close #0"}},
  };
  for (const Case& c : cases) {
    // Alone on the bus, the spoilt device is not taken.
    auto bus = std::make_shared<FakeBus>();
    c.spoil(bus->add());
    auto connection = connectionOn(bus);
    EXPECT_FALSE(connection->search(kVendor, kProduct)) << c.why;
    EXPECT_FALSE(connection->isConnected()) << c.why;
    EXPECT_EQ(connection->name(), "none") << c.why;
    Calls expected = {"init", "list"};
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    expected.push_back("free");
    EXPECT_EQ(bus->take(), expected) << c.why;

    // Followed by a good one, the search goes on to it.
    bus->add();
    EXPECT_TRUE(connection->search(kVendor, kProduct)) << c.why;
    expected = {"list"};
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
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
  device.config.inEndpoint = 0x83;
  device.config.outEndpoint = 0x02;
  device.speed = USBSpeed::kHigh;
  auto connection = connectionOn(bus);
  ASSERT_TRUE(connection->search(kVendor, kProduct));
  Calls calls = bus->take();
  EXPECT_EQ(Calls(calls.end() - 3, calls.end()),
            (Calls{"clear-halt 0x83 #0", "clear-halt 0x02 #0", "free"}));
  EXPECT_EQ(connection->inEndpoint(), 0x83);
  EXPECT_EQ(connection->outEndpoint(), 0x02);
  EXPECT_EQ(connection->speed(), USBSpeed::kHigh);
  EXPECT_STREQ(usbSpeedName(connection->speed()), "high speed (480 Mb/s)");

  std::string request(11, 'r');
  uint32_t count = 11;
  connection->transmit(request, count);
  bus->reads.push_back({std::string(64, 'x'), USB_SUCCESS});
  std::string into;
  count = 4;
  connection->receive(into, count);
  EXPECT_EQ(bus->take(), (Calls{"bulk 0x02 64 3000 #0", "bulk 0x83 64 3000 #0"}));

  bus->reads.push_back({"", USB_ERROR_NO_DEVICE});
  count = 100;
  EXPECT_THROW(connection->receive(into, count), vireo::Error);
  EXPECT_EQ(connection->speed(), USBSpeed::kUnknown);
  EXPECT_EQ(connection->inEndpoint(), 0);
  EXPECT_EQ(connection->packetSize(), 0u);
}

TEST(USBSearch, IgnoresFailuresOfSetConfigurationAndClearHalt) {
  auto bus = std::make_shared<FakeBus>();
  FakeDevice& device = bus->add();
  device.setConfigurationResult = USB_ERROR_BUSY;
  device.clearHaltResult = USB_ERROR_PIPE;
  auto connection = connectionOn(bus);
  EXPECT_TRUE(connection->search(kVendor, kProduct));
}

TEST(USBSearch, NothingFoundLeavesTheConnectionUnattached) {
  auto bus = std::make_shared<FakeBus>();
  auto connection = connectionOn(bus);
  EXPECT_FALSE(connection->search(kVendor, kProduct));
  EXPECT_EQ(bus->take(), (Calls{"init", "list", "free"}));

  bus->listResult = -11;  // no memory for the list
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
  bus->take();
  bus->add();
  EXPECT_TRUE(connection->search(kVendor, kProduct));
  EXPECT_TRUE(connection->search(0x0000, 0x0000));
  EXPECT_TRUE(bus->calls.empty());
}

TEST(USBSearch, LibraryThatCannotStartIsAnError) {
  auto bus = std::make_shared<FakeBus>();
  bus->initResult = USB_ERROR_OTHER;
  {
    auto connection = connectionOn(bus);
    EXPECT_EQ(errorOf([&] { connection->search(kVendor, kProduct); }), "usb init error");
    EXPECT_EQ(vireo::lastError().code(), -1);
  }
  EXPECT_EQ(bus->take(), (Calls{"init"})) << "no exit for a context never made";
}

TEST(USBSearch, WithoutLibusbTheSearchNamesTheMissingLibrary) {
  USBConnection connection{std::unique_ptr<USBBackend>()};
  const std::string error = errorOf([&] { connection.search(kVendor, kProduct); });
  EXPECT_NE(error.find("libusb-1.0"), std::string::npos) << error;
  EXPECT_FALSE(connection.isConnected());
}

TEST(USBSearch, ConnectionNeverSearchedTouchesNothing) {
  auto bus = std::make_shared<FakeBus>();
  bus->add();
  connectionOn(bus).reset();
  EXPECT_TRUE(bus->calls.empty());
}

}  // namespace

// A scripted stand-in for libusb-1.0 behind the USB seam. The bus records
// every call as a line of text, so that tests can state order and count.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "transport/usb_backend.h"

// Lets tests script a USB bus and then read back what was asked of it. A test fills a FakeBus with
// devices, results and transfers; FakeBackend looks up the device behind each pointer it is given,
// logs most calls as text with the device's index, and returns the scripted result. The bus is
// shared between test and backend, so its log can still be read after the connection is gone. The
// Tversion exchange is answered apart from the scripts and the log. The address of a FakeDevice
// and that of its handleToken serve as the libusb pointers, so a device must not move while in
// use.
struct FakeDevice {
  USBDeviceIds ids{0x1209, 0x0001, 1, 0};
  uint8_t bus = 1;
  uint8_t address = 0;  // set by FakeBus::add: 2, 3, ...
  std::string serial;   // read when ids.iSerialNumber is not 0
  int serialResult = USB_SUCCESS;
  bool kernelDriver = false;
  // In order: configuration value, interface number, alternate setting, endpoint count, packet
  // size. {3, 2, 1, 2, 512} thus leads to "set-configuration 3", "claim 2" and "alt 2 1". The
  // endpoint addresses keep the defaults of USBConfigSummary.
  USBConfigSummary config{1, 0, 0, 2, 64};
  int descriptorResult = USB_SUCCESS;
  int openResult = USB_SUCCESS;
  int configResult = USB_SUCCESS;
  int setConfigurationResult = USB_SUCCESS;
  int claimResult = USB_SUCCESS;
  int altResult = USB_SUCCESS;
  int clearHaltResult = USB_SUCCESS;
  USBSpeed speed = USBSpeed::kFull;
  char handleToken = 0;  // its address is the device's handle
};

// One scripted bulk IN transfer: the bytes that arrive, then the result.
struct FakeRead {
  std::string bytes;
  // The bytes are delivered even when this is an error, so a transfer that fails after part of its
  // data can be scripted.
  int result = USB_SUCCESS;
};

// An Rversion of the given msize and version, tag NOTAG.
inline std::string rversion(uint32_t msize, const std::string& version = "9P2000") {
  std::string body;
  // Little-endian, as 9P wants: 8192 is 0x2000 and goes out as 00 20 00 00.
  for (int i = 0; i < 4; ++i) body += static_cast<char>((msize >> (8 * i)) & 0xFF);
  body += static_cast<char>(version.size() & 0xFF);
  body += static_cast<char>(version.size() >> 8);
  body += version;
  // The 7 is the header: 4 bytes of size, 1 of type, 2 of tag. With "9P2000" the body is 4 + 2 + 6
  // = 12 bytes, so the size is 19.
  const uint32_t size = static_cast<uint32_t>(7 + body.size());
  std::string message;
  for (int i = 0; i < 4; ++i) message += static_cast<char>((size >> (8 * i)) & 0xFF);
  message += static_cast<char>(101);
  message += "\xff\xff";
  return message + body;
}

struct FakeBus {
  // Held by pointer so that devices stay put when the vector grows: tests keep the references
  // add() returns, and handles point into the devices.
  std::vector<std::unique_ptr<FakeDevice>> devices;
  std::vector<std::string> calls;
  int initResult = USB_SUCCESS;
  long listResult = 0;  // below 0: the list cannot be had
  std::deque<FakeRead> reads;  // none left: the read times out
  // The length asked for by each logged IN transfer, including those that time out for want of a
  // script.
  std::vector<int> readLengths;
  std::deque<int> writeResults;  // none left: success
  // The whole buffer of each logged OUT transfer, padding included, kept even if the scripted
  // result is a failure.
  std::vector<std::string> writes;
  // The Rversion the device gives every Tversion, at once and outside the
  // call log, so that tests of the framing see only what they script;
  // empty: a Tversion is treated as any other write.
  std::string versionAnswer = rversion(8192);
  std::vector<std::string> versions;  // the Tversion transfers answered so

  FakeDevice& add() {
    devices.push_back(std::make_unique<FakeDevice>());
    // Taken after the push, so the first device gets 1 + 1 = 2.
    devices.back()->address = static_cast<uint8_t>(devices.size() + 1);
    return *devices.back();
  }
  // The calls made since the last look.
  std::vector<std::string> take() {
    // The swap leaves the log empty, so the next look covers just the calls of the next step.
    std::vector<std::string> taken;
    taken.swap(calls);
    return taken;
  }
};

class FakeBackend : public USBBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeBus> bus) : bus_(std::move(bus)) {}

  int init() override {
    log("init");
    return bus_->initResult;
  }
  void exit() override { log("exit"); }

  long getDeviceList(libusb_device*** list) override {
    log("list");
    if (bus_->listResult < 0) return bus_->listResult;
    // Rebuilt at each call, so an earlier list is no longer valid. It ends in a null pointer as in
    // libusb, and the count returned leaves that entry out.
    list_.clear();
    for (auto& device : bus_->devices) list_.push_back(reinterpret_cast<libusb_device*>(device.get()));
    list_.push_back(nullptr);
    *list = list_.data();
    return static_cast<long>(bus_->devices.size());
  }
  void freeDeviceList(libusb_device** list) override {
    // Nothing is released here, as the vector owns the list; a wrong pointer shows up as a
    // different line in the log.
    log(list == list_.data() ? "free" : "free of a foreign list");
  }
  int getDeviceDescriptor(libusb_device* device, USBDeviceIds& ids) override {
    FakeDevice& d = of(device, "descriptor");
    if (d.descriptorResult == USB_SUCCESS) ids = d.ids;
    return d.descriptorResult;
  }
  uint8_t busNumber(libusb_device* device) override { return of(device).bus; }
  uint8_t deviceAddress(libusb_device* device) override { return of(device).address; }
  int open(libusb_device* device, libusb_device_handle** handle) override {
    FakeDevice& d = of(device, "open");
    // One token per device, so opening a device twice gives the same handle.
    if (d.openResult == USB_SUCCESS) *handle = reinterpret_cast<libusb_device_handle*>(&d.handleToken);
    return d.openResult;
  }
  int getConfigDescriptor(libusb_device* device, USBConfigSummary& config) override {
    FakeDevice& d = of(device, "config");
    if (d.configResult == USB_SUCCESS) config = d.config;
    return d.configResult;
  }
  USBSpeed getDeviceSpeed(libusb_device* device) override { return of(device, "speed").speed; }
  int setConfiguration(libusb_device_handle* handle, int configuration) override {
    return of(handle, "set-configuration " + std::to_string(configuration)).setConfigurationResult;
  }
  int claimInterface(libusb_device_handle* handle, int interfaceNumber) override {
    return of(handle, "claim " + std::to_string(interfaceNumber)).claimResult;
  }
  int setAltSetting(libusb_device_handle* handle, int interfaceNumber, int setting) override {
    return of(handle, "alt " + std::to_string(interfaceNumber) + " " + std::to_string(setting))
        .altResult;
  }
  int clearHalt(libusb_device_handle* handle, uint8_t endpoint) override {
    return of(handle, "clear-halt " + hex(endpoint)).clearHaltResult;
  }
  int bulkTransfer(libusb_device_handle* handle, uint8_t endpoint, uint8_t* data, int length,
                   int& transferred, unsigned timeoutMs) override {
    // Comes before the logging, so the Tversion appears in versions and not in calls or writes.
    if (answersVersion(endpoint, data, length)) {
      transferred = length;
      return USB_SUCCESS;
    }
    // A pending Rversion goes ahead of the scripted reads and may be fetched in pieces: of its 19
    // bytes, a read of 4 takes 4 and leaves 15 for the next.
    if ((endpoint & 0x80) != 0 && !versionReply_.empty()) {
      const size_t n = std::min(versionReply_.size(), static_cast<size_t>(length));
      std::copy(versionReply_.begin(), versionReply_.begin() + static_cast<std::ptrdiff_t>(n), data);
      versionReply_.erase(0, n);
      transferred = static_cast<int>(n);
      return USB_SUCCESS;
    }
    of(handle, "bulk " + hex(endpoint) + " " + std::to_string(length) + " " +
                   std::to_string(timeoutMs));
    transferred = 0;
    // Bit 7 of an endpoint address gives the direction: 0x81 is IN, 0x01 is OUT.
    if ((endpoint & 0x80) == 0) {
      bus_->writes.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
      if (bus_->writeResults.empty()) {
        transferred = length;
        return USB_SUCCESS;
      }
      // A scripted result reports 0 bytes transferred, even if it is USB_SUCCESS; a full write
      // needs an empty queue.
      const int result = bus_->writeResults.front();
      bus_->writeResults.pop_front();
      return result;
    }
    bus_->readLengths.push_back(length);
    // Returns at once without waiting for timeoutMs, so time-out tests run quickly.
    if (bus_->reads.empty()) return USB_ERROR_TIMEOUT;
    FakeRead read = bus_->reads.front();
    bus_->reads.pop_front();
    // A device never sends more than the transfer has room for.
    if (read.bytes.size() > static_cast<size_t>(length)) {
      // Marks the test as failed but lets it run on; the bytes that do not fit are dropped and not
      // kept for the next read.
      ADD_FAILURE() << "scripted read of " << read.bytes.size() << " bytes for a " << length
                    << "-byte transfer";
    }
    const size_t n = std::min(read.bytes.size(), static_cast<size_t>(length));
    std::copy(read.bytes.begin(), read.bytes.begin() + static_cast<std::ptrdiff_t>(n), data);
    transferred = static_cast<int>(n);
    return read.result;
  }
  int stringDescriptor(libusb_device_handle* handle, uint8_t index, std::string& text) override {
    FakeDevice& d = of(handle, "string " + std::to_string(index));
    if (d.serialResult != USB_SUCCESS) return d.serialResult;
    text = d.serial;
    return static_cast<int>(text.size());
  }
  int kernelDriverActive(libusb_device_handle* handle, int interfaceNumber) override {
    return of(handle, "kernel-driver " + std::to_string(interfaceNumber)).kernelDriver ? 1 : 0;
  }
  int releaseInterface(libusb_device_handle* handle, int interfaceNumber) override {
    of(handle, "release " + std::to_string(interfaceNumber));
    return USB_SUCCESS;
  }
  void close(libusb_device_handle* handle) override { of(handle, "close"); }

 private:
  // A Tversion is known by its type byte, 100, behind the 4 size bytes. This looks at each OUT
  // transfer on its own, so a test payload with 100 (the letter 'd') as its fifth byte would be
  // taken for one unless versionAnswer is empty.
  bool answersVersion(uint8_t endpoint, const uint8_t* data, int length) {
    if ((endpoint & 0x80) != 0 || bus_->versionAnswer.empty() || length < 5 || data[4] != 100) {
      return false;
    }
    bus_->versions.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    // Replaces what was left of an earlier answer, so a new Tversion starts with a fresh reply.
    versionReply_ = bus_->versionAnswer;
    return true;
  }
  static std::string hex(uint8_t value) {
    const char digits[] = "0123456789abcdef";
    return std::string("0x") + digits[value >> 4] + digits[value & 15];
  }
  void log(const std::string& call) { bus_->calls.push_back(call); }
  // Callers pass one pointer and null for the other; null matches no device. The number of devices
  // means not found.
  size_t indexOf(const void* device, const void* handle) const {
    for (size_t i = 0; i < bus_->devices.size(); ++i) {
      if (bus_->devices[i].get() == device || &bus_->devices[i]->handleToken == handle) return i;
    }
    return bus_->devices.size();
  }
  FakeDevice& of(const void* device, const std::string& call) { return lookUp(device, nullptr, call); }
  // Where it sits on the bus: not a call worth recording.
  FakeDevice& of(libusb_device* device) {
    const size_t i = indexOf(device, nullptr);
    return i == bus_->devices.size() ? stray_ : *bus_->devices[i];
  }
  FakeDevice& of(libusb_device_handle* handle, const std::string& call) {
    return lookUp(nullptr, handle, call);
  }
  // An unknown pointer gets the stray device, whose defaults report success, so the test carries
  // on and the log line tells what went wrong.
  FakeDevice& lookUp(const void* device, const void* handle, const std::string& call) {
    const size_t i = indexOf(device, handle);
    if (i == bus_->devices.size()) {
      log(call + " on an unknown device");
      return stray_;
    }
    log(call + " #" + std::to_string(i));
    return *bus_->devices[i];
  }

  std::shared_ptr<FakeBus> bus_;
  std::vector<libusb_device*> list_;
  FakeDevice stray_;
  std::string versionReply_;
};

// What is on the USB bus, and why a device cannot be taken: the listing
// behind `wicket usb list`, and the texts of USBConnection's open and claim
// failures, so that both say the same thing about the same device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/usb_backend.h"

struct USBDeviceInfo {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint8_t bus = 0;
  uint8_t address = 0;
  std::string serial;   // "" when it has none or cannot be opened to read it
  bool canOpen = false;  // by this process, now
  std::string problem;  // why it cannot be opened; "" when it can
};

// Every device on the bus, in the library's order. Each is opened briefly
// to read its serial number. Throws vireo::Error when there is no USB
// support or the library cannot start.
std::vector<USBDeviceInfo> listUSBDevices();
std::vector<USBDeviceInfo> listUSBDevices(USBBackend* backend);

// "USB device 1209:0001 (bus 1, address 2)"
std::string usbDeviceLabel(uint16_t vendorId, uint16_t productId, uint8_t bus, uint8_t address);
// Why open failed, from libusb's result; with a udev hint for a refusal.
std::string usbOpenProblem(int result, uint16_t vendorId, uint16_t productId);
// Why claiming the interface failed; kernelDriver tells a bound kernel
// driver from another program holding it.
std::string usbClaimProblem(int result, int interfaceNumber, bool kernelDriver);

extern const char* const kUsbNotBuilt;
extern const char* const kUsbInitError;

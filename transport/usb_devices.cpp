/*
 * Lists the USB devices on the bus and words the reasons why one cannot be used. The listing opens
 * each device briefly to learn whether that works and to read its serial number, and records a
 * failure in that device's entry instead of ending the list. The label and problem texts also
 * serve USBConnection, which joins them as label, colon, problem.
 */
#include "transport/usb_devices.h"

#include <cstdio>

#include "client/vireo.h"

const char* const kUsbNotBuilt = "USB support not built: libusb-1.0 was not found at build time";
const char* const kUsbInitError = "usb init error";

namespace {

std::string hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

// Starts and stops the backend's library context around one listing.
class Session {
 public:
  // If init fails the constructor throws and the destructor does not run, so exit is called only
  // after a successful init.
  explicit Session(USBBackend& backend) : backend_(backend) {
    if (backend_.init() != USB_SUCCESS) throw vireo::Error(kUsbInitError, -1);
  }
  ~Session() { backend_.exit(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  USBBackend& backend_;
};

USBDeviceInfo describe(USBBackend& backend, libusb_device* device) {
  USBDeviceInfo info;
  USBDeviceIds ids;
  // Filled in before anything can fail, so an entry with a problem still says where the device is.
  info.bus = backend.busNumber(device);
  info.address = backend.deviceAddress(device);
  if (backend.getDeviceDescriptor(device, ids) != USB_SUCCESS) {
    info.problem = "device descriptor unreadable";
    return info;
  }
  info.vendorId = ids.idVendor;
  info.productId = ids.idProduct;
  libusb_device_handle* handle = nullptr;
  const int opened = backend.open(device, &handle);
  if (opened != USB_SUCCESS || handle == nullptr) {
    info.problem = usbOpenProblem(opened, ids.idVendor, ids.idProduct);
    return info;
  }
  info.canOpen = true;
  // A missing or unreadable serial number leaves the field as it was and is not reported as a
  // problem.
  if (ids.iSerialNumber != 0) {
    std::string serial;
    if (backend.stringDescriptor(handle, ids.iSerialNumber, serial) >= 0) info.serial = serial;
  }
  backend.close(handle);
  return info;
}

}  // namespace

// The temporary backend lives until the full expression ends, so the raw pointer stays valid
// throughout the call.
std::vector<USBDeviceInfo> listUSBDevices() { return listUSBDevices(makeLibusbBackend().get()); }

std::vector<USBDeviceInfo> listUSBDevices(USBBackend* backend) {
  if (backend == nullptr) throw vireo::Error(kUsbNotBuilt, -1);
  // Declared before the list is fetched, so the library context ends after the list is freed, also
  // when an exception leaves the function.
  Session session(*backend);
  libusb_device** list = nullptr;
  const long count = backend->getDeviceList(&list);
  if (count < 0) throw vireo::Error("cannot list the USB devices", -1);
  std::vector<USBDeviceInfo> devices;
  try {
    for (long i = 0; i < count; ++i) devices.push_back(describe(*backend, list[i]));
  } catch (...) {
    backend->freeDeviceList(list);
    throw;
  }
  backend->freeDeviceList(list);
  return devices;
}

std::string usbDeviceLabel(uint16_t vendorId, uint16_t productId, uint8_t bus, uint8_t address) {
  return "USB device " + hex4(vendorId) + ":" + hex4(productId) + " (bus " + std::to_string(bus) +
         ", address " + std::to_string(address) + ")";
}

// The ids are printed as four lowercase digits, 0x5ac as 05ac, the form udev matches against. A
// successful open that gave no handle reaches the default with error 0.
std::string usbOpenProblem(int result, uint16_t vendorId, uint16_t productId) {
  switch (result) {
    case USB_ERROR_ACCESS:
      return "permission denied; a udev rule can give access, e.g. SUBSYSTEM==\"usb\", "
             "ATTR{idVendor}==\"" + hex4(vendorId) + "\", ATTR{idProduct}==\"" +
             hex4(productId) + "\", TAG+=\"uaccess\"";
    case USB_ERROR_BUSY:
      return "busy";
    case USB_ERROR_NO_DEVICE:
      return "unplugged";
    default:
      return "cannot be opened (usb error " + std::to_string(result) + ")";
  }
}

std::string usbClaimProblem(int result, int interfaceNumber, bool kernelDriver) {
  const std::string interface = "interface " + std::to_string(interfaceNumber);
  // Tested before the result, because a kernel driver also shows up as busy and would otherwise be
  // reported as another program.
  if (kernelDriver) {
    return interface + " is held by a kernel driver; unbind it from the device first";
  }
  switch (result) {
    case USB_ERROR_BUSY:
      return "busy: " + interface + " is claimed by another program";
    case USB_ERROR_ACCESS:
      return "permission denied claiming " + interface;
    case USB_ERROR_NO_DEVICE:
      return "unplugged";
    default:
      return interface + " cannot be claimed (usb error " + std::to_string(result) + ")";
  }
}

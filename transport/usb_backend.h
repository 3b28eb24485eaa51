// The narrow seam between USBConnection and libusb-1.0: exactly the calls
// the connection makes, so that tests can stand in for the bus. Every
// function returns what its libusb-1.0 counterpart returns (0 or a count on
// success, a negative USBResult otherwise).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// libusb-1.0's own records, opaque here; fakes hand out pointers of theirs.
struct libusb_device;
struct libusb_device_handle;

// The libusb-1.0 error codes the connection tells apart (same values).
enum USBResult : int {
  USB_SUCCESS = 0,
  USB_ERROR_IO = -1,
  USB_ERROR_ACCESS = -3,
  USB_ERROR_NO_DEVICE = -4,
  USB_ERROR_NOT_FOUND = -5,
  USB_ERROR_BUSY = -6,
  USB_ERROR_TIMEOUT = -7,
  USB_ERROR_PIPE = -9,
  USB_ERROR_OTHER = -99,
};

struct USBDeviceIds {
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint8_t bNumConfigurations = 0;
  uint8_t iSerialNumber = 0;  // 0: the device has no serial number
};

// The few fields of the first configuration the connection needs: the
// configuration value and the first alternate setting of the first
// interface with its endpoint count, its first bulk IN and first bulk OUT
// endpoint (0 when it has none) and their packet size (that of the one
// listed first, without the high-bandwidth bits).
struct USBConfigSummary {
  uint8_t bConfigurationValue = 0;
  uint8_t bInterfaceNumber = 0;
  uint8_t bAlternateSetting = 0;
  uint8_t bNumEndpoints = 0;
  uint16_t wMaxPacketSize = 0;
  uint8_t inEndpoint = 0x81;
  uint8_t outEndpoint = 0x01;
};

// libusb-1.0's speeds (same values).
enum class USBSpeed : int {
  kUnknown = 0,
  kLow = 1,
  kFull = 2,
  kHigh = 3,
  kSuper = 4,
  kSuperPlus = 5,
};

class USBBackend {
 public:
  virtual ~USBBackend() = default;

  virtual int init() = 0;   // a library context of the backend's own
  virtual void exit() = 0;  // only after a successful init

  // The number of devices in *list, or a negative result (list untouched).
  virtual long getDeviceList(libusb_device*** list) = 0;
  virtual void freeDeviceList(libusb_device** list) = 0;  // unreferences the devices
  virtual int getDeviceDescriptor(libusb_device* device, USBDeviceIds& ids) = 0;
  virtual uint8_t busNumber(libusb_device* device) = 0;
  virtual uint8_t deviceAddress(libusb_device* device) = 0;
  virtual int open(libusb_device* device, libusb_device_handle** handle) = 0;
  // Of configuration index 0. USB_ERROR_NOT_FOUND when it has no interface
  // or the interface no alternate setting.
  virtual int getConfigDescriptor(libusb_device* device, USBConfigSummary& config) = 0;
  // The speed the device was connected at; unknown where the bus cannot tell.
  virtual USBSpeed getDeviceSpeed(libusb_device* /*device*/) { return USBSpeed::kUnknown; }

  virtual int setConfiguration(libusb_device_handle* handle, int configuration) = 0;
  virtual int claimInterface(libusb_device_handle* handle, int interfaceNumber) = 0;
  virtual int setAltSetting(libusb_device_handle* handle, int interfaceNumber,
                            int alternateSetting) = 0;
  virtual int clearHalt(libusb_device_handle* handle, uint8_t endpoint) = 0;
  // transferred is set on every path, also when the transfer failed part way.
  virtual int bulkTransfer(libusb_device_handle* handle, uint8_t endpoint, uint8_t* data,
                           int length, int& transferred, unsigned timeoutMs) = 0;
  // String descriptor index in ASCII, as libusb_get_string_descriptor_ascii
  // gives it: its length, or a negative result.
  virtual int stringDescriptor(libusb_device_handle* handle, uint8_t index, std::string& text) = 0;
  // 1 when a kernel driver holds the interface, 0 when none does.
  virtual int kernelDriverActive(libusb_device_handle* handle, int interfaceNumber) = 0;
  virtual int releaseInterface(libusb_device_handle* handle, int interfaceNumber) = 0;
  virtual void close(libusb_device_handle* handle) = 0;
};

// The backend over the real libusb-1.0, or null when the build had none.
std::unique_ptr<USBBackend> makeLibusbBackend();

// The USB seam over libusb-1.0, on a library context of its own.
#include <libusb.h>
#include <unistd.h>

#include <cstdlib>

#include "transport/usb_backend.h"

// Passes the USBBackend interface through to libusb, for the most part one library call per
// method. The library's result codes go back unchanged, which is why the assertions below pin the
// two sets of codes to each other. init() must run before getDeviceList(), since it sets the
// context that the listing uses and that exit() gives up. A machine without a USB bus is
// remembered by init() and then served as an empty listing. Descriptors are copied into plain
// summaries, so callers hold no descriptor memory of libusb's.
constexpr bool same(USBResult ours, libusb_error theirs) { return int{ours} == int{theirs}; }
static_assert(same(USB_ERROR_IO, LIBUSB_ERROR_IO) && same(USB_ERROR_ACCESS, LIBUSB_ERROR_ACCESS) && same(USB_ERROR_NO_DEVICE, LIBUSB_ERROR_NO_DEVICE) &&
                  same(USB_ERROR_NOT_FOUND, LIBUSB_ERROR_NOT_FOUND) &&
                  same(USB_ERROR_BUSY, LIBUSB_ERROR_BUSY) &&
                  same(USB_ERROR_TIMEOUT, LIBUSB_ERROR_TIMEOUT) &&
                  same(USB_ERROR_PIPE, LIBUSB_ERROR_PIPE) && same(USB_ERROR_OTHER, LIBUSB_ERROR_OTHER),
              "USBResult mirrors libusb-1.0's error codes");
// getDeviceSpeed() casts libusb's number straight to USBSpeed, so the values must agree.
static_assert(static_cast<int>(USBSpeed::kHigh) == LIBUSB_SPEED_HIGH &&
                  static_cast<int>(USBSpeed::kSuperPlus) == LIBUSB_SPEED_SUPER_PLUS,
              "USBSpeed mirrors libusb-1.0's speeds");

namespace {

// The first bulk IN and first bulk OUT endpoint of the setting; a controller
// need not give them the numbers 1.
void findBulkPair(const libusb_interface_descriptor& setting, USBConfigSummary& summary) {
  // 0 stands for "none found": endpoint 0 is the control endpoint and cannot be a bulk one.
  summary.inEndpoint = 0;
  summary.outEndpoint = 0;
  summary.wMaxPacketSize = 0;
  for (int i = 0; i < setting.bNumEndpoints; ++i) {
    const libusb_endpoint_descriptor& endpoint = setting.endpoint[i];
    if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
    // The top bit of the address is the direction: 0x81 is IN endpoint 1, 0x02 is OUT endpoint 2.
    const bool in = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
    uint8_t& slot = in ? summary.inEndpoint : summary.outEndpoint;
    if (slot != 0) continue;
    slot = endpoint.bEndpointAddress;
    // Taken from whichever bulk endpoint is kept first, IN or OUT. The low 11 bits hold the size,
    // so 0x0200 gives 512.
    if (summary.wMaxPacketSize == 0) summary.wMaxPacketSize = endpoint.wMaxPacketSize & 0x7FF;
  }
}

// Has no destructor of its own, so the library context lives until exit() is called.
class LibusbBackend : public USBBackend {
 public:
  int init() override {
    const int result = libusb_init(&context_);
    // A libusb built without udev (the wheels' own) cannot start on a
    // machine with no USB bus at all, such as a container without
    // /dev/bus/usb. That is an empty bus, as a libusb with udev reports it.
    noBus_ = result != LIBUSB_SUCCESS && access("/dev/bus/usb", F_OK) != 0;
    if (noBus_) context_ = nullptr;
    // Success here lets a caller go on to an empty listing; any other failure keeps libusb's code.
    return noBus_ ? LIBUSB_SUCCESS : result;
  }

  void exit() override {
    // Without a bus no context was made, and libusb would take a null one to mean its default
    // context.
    if (!noBus_) libusb_exit(context_);
    context_ = nullptr;
    noBus_ = false;
  }

  long getDeviceList(libusb_device*** list) override {
    if (noBus_) {
      // An empty list that libusb_free_device_list can free.
      *list = static_cast<libusb_device**>(std::calloc(1, sizeof(libusb_device*)));
      // The single zeroed pointer is the list's terminator, so the count is 0.
      return *list == nullptr ? LIBUSB_ERROR_NO_MEM : 0;
    }
    return static_cast<long>(libusb_get_device_list(context_, list));
  }

  // The 1 also drops the list's reference on each device. A device needed afterwards must be open
  // by then, as an open handle keeps its own reference.
  void freeDeviceList(libusb_device** list) override { libusb_free_device_list(list, 1); }

  int getDeviceDescriptor(libusb_device* device, USBDeviceIds& ids) override {
    libusb_device_descriptor descriptor{};
    const int result = libusb_get_device_descriptor(device, &descriptor);
    // On failure ids keeps what it held before.
    if (result == LIBUSB_SUCCESS) {
      ids.idVendor = descriptor.idVendor;
      ids.idProduct = descriptor.idProduct;
      ids.bNumConfigurations = descriptor.bNumConfigurations;
      ids.iSerialNumber = descriptor.iSerialNumber;
    }
    return result;
  }

  uint8_t busNumber(libusb_device* device) override { return libusb_get_bus_number(device); }

  uint8_t deviceAddress(libusb_device* device) override {
    return libusb_get_device_address(device);
  }

  int open(libusb_device* device, libusb_device_handle** handle) override {
    return libusb_open(device, handle);
  }

  int getConfigDescriptor(libusb_device* device, USBConfigSummary& summary) override {
    libusb_config_descriptor* config = nullptr;
    // Index 0 is the first configuration, whether or not it is the active one.
    const int result = libusb_get_config_descriptor(device, 0, &config);
    if (result != LIBUSB_SUCCESS) return result;
    int outcome = LIBUSB_ERROR_NOT_FOUND;
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
      const libusb_interface_descriptor& setting = config->interface[0].altsetting[0];
      summary.bConfigurationValue = config->bConfigurationValue;
      summary.bInterfaceNumber = setting.bInterfaceNumber;
      summary.bAlternateSetting = setting.bAlternateSetting;
      summary.bNumEndpoints = setting.bNumEndpoints;
      // A missing bulk endpoint does not make this fail: its address stays 0 in the summary, for
      // the caller to check.
      findBulkPair(setting, summary);
      outcome = LIBUSB_SUCCESS;
    }
    // Reached with and without a usable interface; the summary holds only copies, so nothing
    // points into config.
    libusb_free_config_descriptor(config);
    return outcome;
  }

  USBSpeed getDeviceSpeed(libusb_device* device) override {
    const int speed = libusb_get_device_speed(device);
    // The range is checked before the cast, so a speed outside the enum becomes kUnknown.
    return speed >= LIBUSB_SPEED_LOW && speed <= LIBUSB_SPEED_SUPER_PLUS
               ? static_cast<USBSpeed>(speed)
               : USBSpeed::kUnknown;
  }

  int setConfiguration(libusb_device_handle* handle, int configuration) override {
    return libusb_set_configuration(handle, configuration);
  }

  int claimInterface(libusb_device_handle* handle, int interfaceNumber) override {
    return libusb_claim_interface(handle, interfaceNumber);
  }

  int setAltSetting(libusb_device_handle* handle, int interfaceNumber,
                    int alternateSetting) override {
    return libusb_set_interface_alt_setting(handle, interfaceNumber, alternateSetting);
  }

  int clearHalt(libusb_device_handle* handle, uint8_t endpoint) override {
    return libusb_clear_halt(handle, endpoint);
  }

  int bulkTransfer(libusb_device_handle* handle, uint8_t endpoint, uint8_t* data, int length,
                   int& transferred, unsigned timeoutMs) override {
    // Cleared first so that a transfer refused early reports 0 bytes. A timeout may still have
    // moved some, so the count matters beside an error too.
    transferred = 0;
    return libusb_bulk_transfer(handle, endpoint, data, length, &transferred, timeoutMs);
  }

  int stringDescriptor(libusb_device_handle* handle, uint8_t index, std::string& text) override {
    // A descriptor's length is one byte, so its text always fits here.
    unsigned char ascii[256];
    const int length = libusb_get_string_descriptor_ascii(handle, index, ascii, sizeof ascii);
    // The length leaves out the terminating zero. A negative one is an error code, and text is
    // then untouched.
    if (length >= 0) text.assign(reinterpret_cast<const char*>(ascii), static_cast<size_t>(length));
    return length;
  }

  int kernelDriverActive(libusb_device_handle* handle, int interfaceNumber) override {
    return libusb_kernel_driver_active(handle, interfaceNumber);
  }

  int releaseInterface(libusb_device_handle* handle, int interfaceNumber) override {
    return libusb_release_interface(handle, interfaceNumber);
  }

  void close(libusb_device_handle* handle) override { libusb_close(handle); }

 private:
  libusb_context* context_ = nullptr;
  bool noBus_ = false;  // init() found no USB bus: every listing is empty
};

}  // namespace

// Creating the backend does not start libusb; init() does.
std::unique_ptr<USBBackend> makeLibusbBackend() { return std::make_unique<LibusbBackend>(); }

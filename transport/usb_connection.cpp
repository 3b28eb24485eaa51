/*
 * Carries Styx messages over one bulk pair. search tries the listed devices through tryOpen until
 * one sets handle_, then opens the session over this object's own transmit and receive. transmit
 * pads a request to whole packets; receive calls fill until receiveBuffer_ holds enough, and what
 * is left over stays there for the next receive until endReply, distrust or transmit clears it.
 * Failed transfers pass through transferFailed, and a vanished device ends in detach, after which
 * search can be called again.
 */
#include "transport/usb_connection.h"

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include "client/vireo.h"
#include "transport/usb_devices.h"
#include "wire/styx.h"

namespace {

const char* const kTransmitError = "usb transmit error";
const char* const kReceiveError = "usb receive error";

// A device that keeps answering with empty transfers would otherwise hold
// a receive forever.
constexpr int kMaxEmptyReads = 3;

}  // namespace

USBConnection::USBConnection() : backend_(makeLibusbBackend()) {}

USBConnection::USBConnection(std::unique_ptr<USBBackend> backend) : backend_(std::move(backend)) {}

// The interface goes back before its handle closes, and the library context ends last. started_ is
// tested separately since a search that found nothing leaves the context running without a handle.
USBConnection::~USBConnection() {
  if (handle_ != nullptr) {
    backend_->releaseInterface(handle_, interfaceNumber_);
    backend_->close(handle_);
  }
  if (started_) backend_->exit();
}

bool USBConnection::search(uint16_t vendorId, uint16_t productId, const std::string& serial) {
  if (isConnected()) return true;
  if (!backend_) throw vireo::Error(kUsbNotBuilt, -1);
  if (!started_) {
    if (backend_->init() != USB_SUCCESS) throw vireo::Error(kUsbInitError, -1);
    started_ = true;
  }
  libusb_device** list = nullptr;
  const long count = backend_->getDeviceList(&list);
  if (count < 0) return false;
  // A device that is there but cannot be had is reported, not passed over
  // as absent; a later usable match still wins.
  std::string firstProblem;
  for (long i = 0; i < count && !isConnected(); ++i) {
    std::string problem = tryOpen(list[i], vendorId, productId, serial);
    if (firstProblem.empty()) firstProblem = std::move(problem);
  }
  // Freed before the outcome is judged, so neither the throw nor the return below leaks the list.
  backend_->freeDeviceList(list);
  if (!isConnected()) {
    if (!firstProblem.empty()) throw vireo::Error(firstProblem, -1);
    return false;
  }
  try {
    msize_ = vireo::startSession(*this, styx::MAXMESSAGE);
  } catch (...) {
    // A transfer that failed during the handshake may already have detached, and the handle must
    // not be closed twice.
    if (handle_ != nullptr) {
      backend_->releaseInterface(handle_, interfaceNumber_);
      detach();
    }
    throw;
  }
  return true;
}

std::string USBConnection::tryOpen(libusb_device* device, uint16_t vendorId, uint16_t productId,
                                   const std::string& serial) {
  USBDeviceIds ids;
  if (backend_->getDeviceDescriptor(device, ids) != USB_SUCCESS) return "";
  if (ids.idVendor != vendorId || ids.idProduct != productId || ids.bNumConfigurations == 0) {
    return "";
  }
  const std::string label = usbDeviceLabel(ids.idVendor, ids.idProduct,
                                           backend_->busNumber(device),
                                           backend_->deviceAddress(device));
  libusb_device_handle* handle = nullptr;
  const int opened = backend_->open(device, &handle);
  if (opened != USB_SUCCESS || handle == nullptr) {
    return label + ": " + usbOpenProblem(opened, vendorId, productId);
  }
  if (!serial.empty() && !hasSerial(handle, ids.iSerialNumber, serial)) {
    backend_->close(handle);
    return "";
  }

  // Every later transfer is measured in packets and needs both directions,
  // so a device without a usable bulk pair is no use at all.
  USBConfigSummary config;
  if (backend_->getConfigDescriptor(device, config) != USB_SUCCESS || config.bNumEndpoints == 0 ||
      config.wMaxPacketSize == 0 || config.inEndpoint == 0 || config.outEndpoint == 0) {
    backend_->close(handle);
    return "";
  }
  backend_->setConfiguration(handle, config.bConfigurationValue);
  const int claimed = backend_->claimInterface(handle, config.bInterfaceNumber);
  if (claimed != USB_SUCCESS) {
    // Asked while the handle is still open, and only for a busy result, to tell a kernel driver
    // from another program.
    const bool kernelDriver = claimed == USB_ERROR_BUSY &&
                              backend_->kernelDriverActive(handle, config.bInterfaceNumber) == 1;
    backend_->close(handle);
    return label + ": " + usbClaimProblem(claimed, config.bInterfaceNumber, kernelDriver);
  }
  const int selected =
      backend_->setAltSetting(handle, config.bInterfaceNumber, config.bAlternateSetting);
  if (selected != USB_SUCCESS) {
    backend_->close(handle);
    return label + ": alternate setting " + std::to_string(config.bAlternateSetting) +
           " cannot be selected (usb error " + std::to_string(selected) + ")";
  }

  // From here isConnected is true, which ends the loop in search. The fields are set before the
  // halts are cleared so that detach can undo them together.
  handle_ = handle;
  device_ = device;
  interfaceNumber_ = config.bInterfaceNumber;
  name_ = "USB";
  packetSize_ = config.wMaxPacketSize;
  inEndpoint_ = config.inEndpoint;
  outEndpoint_ = config.outEndpoint;
  speed_ = backend_->getDeviceSpeed(device);
  // A stall left by earlier use would fail the first transfer. Only a vanished device counts as
  // failure here, and it is passed over as absent; other results leave the connection open.
  for (uint8_t endpoint : {inEndpoint_, outEndpoint_}) {
    if (backend_->clearHalt(handle_, endpoint) == USB_ERROR_NO_DEVICE) {
      detach();
      return "";
    }
  }
  return "";
}

// Index 0 is answered without asking the device, so one that has no serial number does not match a
// requested one.
bool USBConnection::hasSerial(libusb_device_handle* handle, uint8_t index,
                              const std::string& serial) {
  std::string text;
  return index != 0 && backend_->stringDescriptor(handle, index, text) >= 0 && text == serial;
}

// With 64-byte packets 19 gives 64, 64 gives 128 and 0 gives 64. The 64-bit arithmetic matters
// near the top: 0xFFFFFFFF gives 4294967296, which 32 bits cannot hold.
uint64_t USBConnection::transferLength(uint32_t n) const {
  if (packetSize_ == 0) return 0;
  return (uint64_t{n} / packetSize_ + 1) * packetSize_;
}

void USBConnection::requireConnected() const {
  if (!isConnected()) throw vireo::NotConnectedError();
}

void USBConnection::transmit(std::string& bytes, uint32_t& count) {
  requireConnected();
  if (stale_) {
    drain();
    // Draining may have found the device gone, which detached it.
    requireConnected();
  }
  // A new request starts a new exchange: whatever is still buffered is
  // the remainder of a reply that failed part way and would be taken for
  // the start of this one.
  receiveBuffer_.clear();
  const size_t n = std::min<size_t>(count, bytes.size());
  const uint64_t length = transferLength(static_cast<uint32_t>(n));
  if (length > INT_MAX) throw vireo::Error(kTransmitError, -1);

  std::vector<uint8_t> transfer(static_cast<size_t>(length), kFiller);
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), transfer.begin());
  int transferred = 0;
  const int result = backend_->bulkTransfer(handle_, outEndpoint_, transfer.data(),
                                            static_cast<int>(length), transferred, timeout_);
  if (result < 0) {
    transferFailed(result, outEndpoint_);
    throw vireo::Error(kTransmitError, -1);
  }
}

// Asking for 4 bytes with 64-byte packets reads up to 64, so a 19-byte reply can arrive whole with
// its 45 filler bytes, and a following call for 15 then needs no transfer. Only empty reads in a
// row count towards the limit.
void USBConnection::receive(std::string& into, uint32_t& count) {
  requireConnected();
  int emptyReads = 0;
  while (receiveBuffer_.size() < count) {
    const size_t before = receiveBuffer_.size();
    fill(receiveBuffer_, static_cast<uint32_t>(count - before));
    if (receiveBuffer_.size() != before) {
      emptyReads = 0;
    } else if (++emptyReads == kMaxEmptyReads) {
      throw vireo::Error(kReceiveError, -1);
    }
  }
  into.append(receiveBuffer_, 0, count);
  receiveBuffer_.erase(0, count);
}

void USBConnection::fill(std::string& buffer, uint32_t needed) {
  requireConnected();
  const uint64_t length = transferLength(needed);
  if (length > INT_MAX) throw vireo::Error(kReceiveError, -1);

  std::vector<uint8_t> scratch(static_cast<size_t>(length));
  int transferred = 0;
  const int result = backend_->bulkTransfer(handle_, inEndpoint_, scratch.data(),
                                            static_cast<int>(length), transferred, timeout_);
  // What arrived before a failure is kept like any other received byte.
  const size_t got = static_cast<size_t>(std::clamp<int64_t>(transferred, 0, int64_t(length)));
  buffer.append(reinterpret_cast<const char*>(scratch.data()), got);
  if (result < 0) {
    transferFailed(result, inEndpoint_);
    throw vireo::Error(kReceiveError, -1);
  }
}

// Touches only memory; the bus is read later, when transmit sees stale_.
void USBConnection::distrust() {
  receiveBuffer_.clear();
  stale_ = true;
}

void USBConnection::drain() {
  // Reset first, so a drain that fails is not tried again by the next transmit.
  stale_ = false;
  // Bounded: a device that never stops sending gets no more than this.
  constexpr int kMaxDrainReads = 64;
  std::vector<uint8_t> scratch(static_cast<size_t>(std::max<uint64_t>(transferLength(0xFFFF), 1)));
  for (int i = 0; i < kMaxDrainReads && isConnected(); ++i) {
    int transferred = 0;
    const int result = backend_->bulkTransfer(handle_, inEndpoint_, scratch.data(),
                                              static_cast<int>(scratch.size()), transferred,
                                              kDrainTimeoutMs);
    if (result < 0) {
      // A timeout is the normal end: nothing more came. Other failures are not thrown from here;
      // transmit checks the connection again instead.
      if (result != USB_ERROR_TIMEOUT) transferFailed(result, inEndpoint_);
      return;
    }
    if (transferred <= 0) return;
  }
}

// A stall is replaced by the result of clearing it, so a device that went away in between still
// detaches. After other errors, such as a timeout, the handle stays open.
void USBConnection::transferFailed(int result, uint8_t endpoint) {
  if (result == USB_ERROR_PIPE) result = backend_->clearHalt(handle_, endpoint);
  if (result == USB_ERROR_NO_DEVICE) detach();
}

// Needs an open handle. started_ stays set, so the next search reuses the library context and the
// destructor still ends it.
void USBConnection::detach() {
  backend_->close(handle_);
  handle_ = nullptr;
  device_ = nullptr;
  interfaceNumber_ = -1;
  packetSize_ = 0;
  inEndpoint_ = 0;
  outEndpoint_ = 0;
  speed_ = USBSpeed::kUnknown;
  name_ = "none";
  stale_ = false;
}

const char* usbSpeedName(USBSpeed speed) {
  switch (speed) {
    case USBSpeed::kLow: return "low speed (1.5 Mb/s)";
    case USBSpeed::kFull: return "full speed (12 Mb/s)";
    case USBSpeed::kHigh: return "high speed (480 Mb/s)";
    case USBSpeed::kSuper: return "SuperSpeed (5 Gb/s)";
    case USBSpeed::kSuperPlus: return "SuperSpeed+ (10 Gb/s)";
    case USBSpeed::kUnknown: break;
  }
  return "unknown speed";
}

// The emulated device under umockdev: a mocked sysfs entry and usbfs node,
// and a handler answering the usbfs ioctls that libusb-1.0 makes on it.
// Bulk URBs go to and come from usbemu::Device; URBs complete by being put
// on the reap queue, so a URB nobody answers waits until it is discarded.
#include "transport/tests/usbemu/usbemu.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "transport/tests/usbemu/usbemu_device.h"

namespace {

// Plays the kernel's side of usbfs for emulated devices. An ioctl reaches handle under the
// device's lock and is answered there or by the method it is passed to. submit turns an URB into a
// record in pendingIn_ or completed_, serveIn moves waiting reads across once a reply, a stall or
// a removal settles them, and reap gives finished ones back. Faults set by the test change these
// steps. The extern "C" functions keep one testbed and a list of devices: start comes first, add
// may follow, stop takes it all down.
constexpr uint8_t kIn = 0x81;
constexpr uint8_t kOut = 0x01;
constexpr long kUsbSpeedHigh = 3;
// Written into the device descriptor and looked up again by stringDescriptor. It cannot be 0,
// which asks for the language list.
constexpr uint8_t kSerialIndex = 3;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kStringDescriptor = 3;

// Owns one reference to each of its three objects, but copying it takes none. A record therefore
// belongs to one queue at a time, and drop is called once when it leaves the queues for good.
struct Urb {
  UMockdevIoctlClient* client;
  UMockdevIoctlData* urb;     // the client's usbdevfs_urb, synced back when reaped
  UMockdevIoctlData* buffer;  // its transfer buffer
  usbdevfs_urb* view() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
};

void drop(const Urb& r) {
  g_object_unref(r.buffer);
  g_object_unref(r.urb);
  g_object_unref(r.client);
}

// Device, configuration, interface and the two bulk endpoints, as sysfs
// shows them in the "descriptors" attribute.
std::vector<uint8_t> descriptors(unsigned vendor, unsigned product, bool hasSerial) {
  const uint8_t packetLow = usbemu::Device::kPacketSize & 0xFF;
  const uint8_t packetHigh = usbemu::Device::kPacketSize >> 8;
  // The total of 32 is 9 + 9 + 7 + 7 for configuration, interface and two endpoints. Another
  // endpoint would change it as well as the interface's endpoint count.
  return {
      18, 1, 0x00, 0x02, 0, 0, 0, 64,                                   // USB 2.0, ep0 of 64
      uint8_t(vendor), uint8_t(vendor >> 8), uint8_t(product), uint8_t(product >> 8),
      0x00, 0x01, 0, 0, uint8_t(hasSerial ? kSerialIndex : 0), 1,      // one configuration
      9, 2, 32, 0, 1, 1, 0, 0x80, 50,                                   // 32 bytes in all
      9, 4, 0, 0, 2, 0xFF, 0, 0, 0,                                     // two endpoints
      7, 5, kIn, 0x02, packetLow, packetHigh, 0,                        // bulk in
      7, 5, kOut, 0x02, packetLow, packetHigh, 0,                       // bulk out
  };
}

// String descriptor index of the serial number, or 0 (the language list):
// the bytes of its descriptor; empty when there is none.
std::vector<uint8_t> stringDescriptor(uint8_t index, const std::string& serial) {
  if (index == 0) return {4, kStringDescriptor, 0x09, 0x04};  // US English
  if (index != kSerialIndex || serial.empty()) return {};
  // The length counts two header bytes and two per character, so 12 characters give 26. The limit
  // of 126 characters in start keeps it within 254; 127 would wrap to 0.
  std::vector<uint8_t> bytes = {uint8_t(2 + 2 * serial.size()), kStringDescriptor};
  for (char c : serial) {
    bytes.push_back(uint8_t(c));
    bytes.push_back(0);
  }
  return bytes;
}

// One emulated device on the shared testbed.
class Emulator {
 public:
  bool start(UMockdevTestbed* testbed, unsigned vendor, unsigned product, const std::string& serial,
             unsigned number, int flags);
  void stop();
  void setFault(int fault);
  unsigned long fillerSeen() {
    std::lock_guard<std::mutex> hold(lock_);
    return device_.fillerSeen();
  }

 private:
  static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  static void onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);

  // The methods from here to serveIn run with lock_ held by onIoctl. The mutex is not recursive,
  // so they must not call setFault or fillerSeen.
  void handle(UMockdevIoctlClient* client);
  void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void clearHalt(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void control(const Urb& r);
  void getDriver(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void requestServed();
  void serveIn();
  static void answer(UMockdevIoctlClient* client, long result, int error = 0) {
    umockdev_ioctl_client_complete(client, result, error);
  }

  // Guards the queues, the device and the fault flags between the ioctl callbacks and the test's
  // calls to setFault and fillerSeen.
  std::mutex lock_;
  UMockdevTestbed* testbed_ = nullptr;
  UMockdevIoctlBase* handler_ = nullptr;
  gchar* syspath_ = nullptr;
  std::string devNode_;
  std::string serial_;
  usbemu::Device device_;
  std::deque<Urb> pendingIn_;
  // Finished URBs, failed ones included, waiting for their client to reap them.
  std::deque<Urb> completed_;
  // The two stall faults reset this to NONE when they strike; the others last until setFault
  // changes it.
  int fault_ = WICKET_USBEMU_NONE;
  // Set when a request is served under the REMOVE fault, not when that fault is set.
  bool gone_ = false;
  bool inHalted_ = false;
  bool outHalted_ = false;
};

// Builds the device, describes it to the testbed and then attaches the ioctl handler. Once
// testbed_ is set, each failure goes through stop, which checks the pointers to see how far the
// start had come.
bool Emulator::start(UMockdevTestbed* testbed, unsigned vendor, unsigned product,
                     const std::string& serial, unsigned number, int flags) {
  if (number > 127 || serial.size() > 126) {
    std::fprintf(stderr, "wicket_usbemu: no room for device %u with serial %s\n", number,
                 serial.c_str());
    return false;
  }
  if (!device_.build()) {
    std::fprintf(stderr, "wicket_usbemu: the test device cannot be built\n");
    return false;
  }
  testbed_ = testbed;
  serial_ = serial;
  char address[4];
  std::snprintf(address, sizeof address, "%03u", number);
  devNode_ = std::string("/dev/bus/usb/001/") + address;
  const std::string port = "1-" + std::to_string(number - 1);
  // As a recording would describe it; the node is a plain file whose
  // ioctls go to the handler.
  std::string description =
      "P: /devices/pci0000:00/usb1/" + port + "\n"
      "N: bus/usb/001/" + address + "\n"
      "E: SUBSYSTEM=usb\n"
      "E: DEVTYPE=usb_device\n"
      "E: DEVNAME=" + devNode_ + "\n"
      "E: BUSNUM=001\n"
      "E: DEVNUM=" + address + "\n"
      "A: busnum=1\\n\n"
      "A: devnum=" + std::to_string(number) + "\\n\n"
      "A: speed=480\\n\n"
      "A: bConfigurationValue=1\\n\n"
      "A: bNumConfigurations=1\\n\n"
      "H: descriptors=";
  static const char digits[] = "0123456789ABCDEF";
  // The attribute is binary, so it is written as two hex digits per byte: 0x81 becomes 81.
  for (uint8_t byte : descriptors(vendor, product, !serial.empty())) {
    description += digits[byte >> 4];
    description += digits[byte & 15];
  }
  description += "\n";
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed_, description.c_str(), &error)) {
    std::fprintf(stderr, "wicket_usbemu: the device cannot be added to the testbed: %s\n",
                 error ? error->message : "unknown error");
    if (error) g_error_free(error);
    stop();
    return false;
  }
  // Set after the device was added, so that stop does not try to remove one that never was.
  syspath_ = g_strdup(("/sys/devices/pci0000:00/usb1/" + port).c_str());

  handler_ = umockdev_ioctl_base_new();
  // The signals are connected before the handler is attached, so the first ioctl already finds
  // them.
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&Emulator::onIoctl), this);
  g_signal_connect(handler_, "client-vanished", G_CALLBACK(&Emulator::onVanished), this);
  if (!umockdev_testbed_attach_ioctl(testbed_, devNode_.c_str(), handler_, &error)) {
    std::fprintf(stderr, "wicket_usbemu: cannot attach the ioctl handler: %s\n",
                 error ? error->message : "unknown error");
    if (error) g_error_free(error);
    stop();
    return false;
  }
  if ((flags & WICKET_USBEMU_NO_ACCESS) != 0) {
    // Refuses whoever is not root, as a node without a udev rule does.
    const std::string node = std::string(umockdev_testbed_get_root_dir(testbed_)) + devNode_;
    if (chmod(node.c_str(), 0) != 0) {
      std::fprintf(stderr, "wicket_usbemu: cannot take access to %s away\n", node.c_str());
      stop();
      return false;
    }
  }
  return true;
}

// Detaches first, so that no new ioctl is directed here while the URBs are dropped and the handler
// is released. The pointers are cleared at the end, so a second call skips the steps that need
// them.
void Emulator::stop() {
  if (testbed_ != nullptr && handler_ != nullptr) {
    umockdev_testbed_detach_ioctl(testbed_, devNode_.c_str(), nullptr);
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const Urb& r : pendingIn_) drop(r);
    for (const Urb& r : completed_) drop(r);
    pendingIn_.clear();
    completed_.clear();
  }
  if (handler_ != nullptr) g_object_unref(handler_);
  if (testbed_ != nullptr && syspath_ != nullptr) umockdev_testbed_remove_device(testbed_, syspath_);
  g_free(syspath_);
  handler_ = nullptr;
  syspath_ = nullptr;
  testbed_ = nullptr;
  device_.release();
}

// Silent, short and trickle are switched in device_; the other faults are looked up as ioctls
// arrive. Setting one replaces the last, but a halted endpoint stays halted until clearHalt.
void Emulator::setFault(int fault) {
  std::lock_guard<std::mutex> hold(lock_);
  fault_ = fault;
  device_.setSilent(fault == WICKET_USBEMU_SILENT);
  device_.setShort(fault == WICKET_USBEMU_SHORT);
  device_.setTrickle(fault == WICKET_USBEMU_TRICKLE);
  if (fault == WICKET_USBEMU_NONE) gone_ = false;  // plugged in again
}

gboolean Emulator::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  Emulator* emulator = static_cast<Emulator*>(self);
  std::lock_guard<std::mutex> hold(emulator->lock_);
  emulator->handle(client);
  // TRUE marks the ioctl as handled. That holds for unknown requests too, since handle answers
  // them with ENOTTY.
  return TRUE;
}

// Drops what a departed client left behind and keeps the other records in order. A stale read left
// in pendingIn_ would swallow a reply meant for the next client.
void Emulator::onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  Emulator* emulator = static_cast<Emulator*>(self);
  std::lock_guard<std::mutex> hold(emulator->lock_);
  for (std::deque<Urb>* queue : {&emulator->pendingIn_, &emulator->completed_}) {
    std::deque<Urb> kept;
    for (const Urb& r : *queue) {
      if (r.client == client) {
        drop(r);
      } else {
        kept.push_back(r);
      }
    }
    queue->swap(kept);
  }
}

void Emulator::handle(UMockdevIoctlClient* client) {
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  // After a removal URBs can still be reaped, so the client learns the outcome of those it
  // submitted. Other requests fail with ENODEV.
  if (gone_ && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY) {
    answer(client, -1, ENODEV);
    return;
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
      if (caps == nullptr) return answer(client, -1, EFAULT);
      // With NO_PACKET_SIZE_LIM, and neither scatter-gather nor continuation offered, libusb sends
      // a bulk transfer as one URB instead of 16 KB pieces, so one call to device_ covers a whole
      // write.
      const uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      std::memcpy(caps->data, &value, sizeof value);
      g_object_unref(caps);
      return answer(client, 0);
    }
    case USBDEVFS_SUBMITURB:
      return submit(client, arg);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      return reap(client, arg);
    case USBDEVFS_DISCARDURB:
      return discard(client, arg);
    case USBDEVFS_CLEAR_HALT:
      return clearHalt(client, arg);
    case USBDEVFS_CLAIMINTERFACE:
      // Both faults refuse the claim alike; getDriver is where a client can tell them apart.
      if (fault_ == WICKET_USBEMU_BUSY || fault_ == WICKET_USBEMU_KERNEL_DRIVER) {
        return answer(client, -1, EBUSY);
      }
      return answer(client, 0);
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
      return answer(client, 0);
    case USBDEVFS_CONNECTINFO: {
      UMockdevIoctlData* info =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_connectinfo), nullptr);
      if (info == nullptr) return answer(client, -1, EFAULT);
      usbdevfs_connectinfo value{2, 0};
      std::memcpy(info->data, &value, sizeof value);
      g_object_unref(info);
      return answer(client, 0);
    }
    case USBDEVFS_GET_SPEED:
      // The speed is the ioctl's return value, with nothing written through arg. It agrees with
      // the 480 given in sysfs.
      return answer(client, kUsbSpeedHigh);
    case USBDEVFS_GETDRIVER:
      return getDriver(client, arg);
    default:
      return answer(client, -1, ENOTTY);
  }
}

// Checks an URB, records it and leaves its outcome to be fetched through reap. The ioctl succeeds
// even if the transfer fails, because the failure travels in the URB's status.
void Emulator::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  if (urbData == nullptr) return answer(client, -1, EFAULT);
  usbdevfs_urb* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
  // A control URB starts with its 8-byte setup packet, which control reads without checking the
  // length again.
  const bool control = urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->endpoint == 0 &&
                       urb->buffer_length >= 8;
  const bool bulk =
      urb->type == USBDEVFS_URB_TYPE_BULK && (urb->endpoint == kIn || urb->endpoint == kOut);
  // A negative length must be refused before the cast to gsize below, which would make it huge.
  if (!(control || bulk) || urb->buffer_length < 0) {
    g_object_unref(urbData);
    return answer(client, -1, EINVAL);
  }
  UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
      urbData, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length), nullptr);
  if (buffer == nullptr) {
    g_object_unref(urbData);
    return answer(client, -1, EFAULT);
  }
  // The record outlives this callback, so it needs its own reference to the client. Those to the
  // two data objects come from resolving them.
  g_object_ref(client);
  const Urb record{client, urbData, buffer};
  urb->status = 0;
  urb->actual_length = 0;
  if (control) {
    this->control(record);
  } else if (urb->endpoint == kIn) {
    pendingIn_.push_back(record);
  } else if (outHalted_ || fault_ == WICKET_USBEMU_STALL_OUT) {
    // The fault strikes once, but outHalted_ fails each later write until the client clears the
    // halt.
    if (fault_ == WICKET_USBEMU_STALL_OUT) fault_ = WICKET_USBEMU_NONE;
    outHalted_ = true;
    urb->status = -EPIPE;
    completed_.push_back(record);
  } else {
    urb->actual_length = urb->buffer_length;
    completed_.push_back(record);
    if (device_.out(buffer->data, static_cast<size_t>(urb->buffer_length))) requestServed();
  }
  // Needed after writes as well as reads: a request may have produced the reply that a waiting
  // read is after.
  serveIn();
  answer(client, 0);
}

// Applies the faults that strike between a request and its reply. The write itself has completed
// normally; the reply is dropped, and serveIn, which submit calls next, fails the waiting reads
// with EPIPE or ENODEV.
void Emulator::requestServed() {
  if (fault_ == WICKET_USBEMU_STALL_IN) {
    fault_ = WICKET_USBEMU_NONE;
    device_.dropReplies();
    inHalted_ = true;
  } else if (fault_ == WICKET_USBEMU_REMOVE) {
    device_.dropReplies();
    gone_ = true;
  }
}

// Settles waiting reads from the front and stops at the first it has nothing for, which then stays
// queued for a later submit or a discard. Removal is checked before a halt, and a halt before
// replies.
void Emulator::serveIn() {
  while (!pendingIn_.empty()) {
    const Urb& r = pendingIn_.front();
    usbdevfs_urb* urb = r.view();
    if (gone_) {
      urb->status = -ENODEV;
    } else if (inHalted_) {
      urb->status = -EPIPE;
    } else if (device_.hasReply()) {
      urb->actual_length = static_cast<int>(
          device_.in(r.buffer->data, static_cast<size_t>(urb->buffer_length)));
    } else {
      return;
    }
    // r refers to the front of pendingIn_, so it is copied before the pop destroys it.
    completed_.push_back(r);
    pendingIn_.pop_front();
  }
}

// Returns the client's oldest finished URB. Both reap ioctls come here and neither waits: with
// nothing finished the answer is EAGAIN, or ENODEV once the device is gone.
void Emulator::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  for (auto it = completed_.begin(); it != completed_.end(); ++it) {
    if (it->client != client) continue;
    const Urb r = *it;
    // The argument points at the caller's URB pointer, which is to point
    // at the URB it submitted, synced back with its outcome.
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    if (slot == nullptr) return answer(client, -1, EFAULT);
    completed_.erase(it);
    // Has to come before the answer, which carries the URB's outcome back to the client. The
    // references are released after that.
    umockdev_ioctl_data_set_ptr(slot, 0, r.urb);
    answer(client, 0);
    g_object_unref(slot);
    drop(r);
    return;
  }
  answer(client, -1, gone_ ? ENODEV : EAGAIN);
}

// Cancels a waiting read. The record moves to completed_ instead of vanishing, because the client
// still reaps it, with ENOENT as its status. An URB that has already finished is not found here
// and gives EINVAL.
void Emulator::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  gulong address = 0;
  std::memcpy(&address, arg->data, sizeof address);  // the URB pointer itself
  for (auto it = pendingIn_.begin(); it != pendingIn_.end(); ++it) {
    if (it->client != client || it->urb->client_addr != address) continue;
    it->view()->status = -ENOENT;
    completed_.push_back(*it);
    pendingIn_.erase(it);
    return answer(client, 0);
  }
  answer(client, -1, EINVAL);
}

// Answers GET_DESCRIPTOR for strings (the serial number); stalls the rest.
void Emulator::control(const Urb& r) {
  usbdevfs_urb* urb = r.view();
  const uint8_t* setup = r.buffer->data;
  // The reply is limited by the length asked for in setup bytes 6 and 7 and by the buffer behind
  // the setup packet. The subtraction cannot wrap, as submit demands 8 bytes. Asked for 255, a
  // 26-byte descriptor goes out whole; asked for 4, it is cut to 4.
  const size_t room = std::min<size_t>(size_t(setup[6] | setup[7] << 8),
                                       static_cast<size_t>(urb->buffer_length) - 8);
  std::vector<uint8_t> reply;
  if (setup[0] == 0x80 && setup[1] == kGetDescriptor && setup[3] == kStringDescriptor) {
    reply = stringDescriptor(setup[2], serial_);
  }
  if (reply.empty()) {
    urb->status = -EPIPE;
  } else {
    const size_t n = std::min(room, reply.size());
    // The data goes behind the setup packet, and actual_length counts the data alone.
    std::memcpy(r.buffer->data + 8, reply.data(), n);
    urb->actual_length = static_cast<int>(n);
  }
  completed_.push_back(r);
}

// A kernel driver, or another program through usbfs, holds the interface
// while the matching fault is set; otherwise none is bound.
void Emulator::getDriver(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  const char* driver = fault_ == WICKET_USBEMU_KERNEL_DRIVER ? "usbhid"
                       : fault_ == WICKET_USBEMU_BUSY       ? "usbfs"
                                                            : nullptr;
  // ENODATA is how usbfs says that no driver is bound.
  if (driver == nullptr) return answer(client, -1, ENODATA);
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
  if (data == nullptr) return answer(client, -1, EFAULT);
  usbdevfs_getdriver* request = reinterpret_cast<usbdevfs_getdriver*>(data->data);
  std::snprintf(request->driver, sizeof request->driver, "%s", driver);
  g_object_unref(data);
  answer(client, 0);
}

// Endpoints other than the two bulk ones are accepted without effect. After a STALL_IN, a read
// submitted once the halt is cleared waits for a new request, since the stalled reply was dropped.
void Emulator::clearHalt(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* endpoint = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
  if (endpoint == nullptr) return answer(client, -1, EFAULT);
  unsigned value = 0;
  std::memcpy(&value, endpoint->data, sizeof value);
  g_object_unref(endpoint);
  if (value == kIn) inHalted_ = false;
  if (value == kOut) outHalted_ = false;
  answer(client, 0);
}

// Non-null while the emulation is started; start and add check it before they do anything.
UMockdevTestbed* theTestbed = nullptr;
std::vector<Emulator*> theDevices;  // the first is the one wicket_usbemu_start adds

// Devices go before the testbed, because each one detaches from it and removes itself. This is
// also the clean-up of a failed start, after which start can be called again.
void stopAll() {
  for (Emulator* device : theDevices) {
    device->stop();
    delete device;
  }
  theDevices.clear();
  if (theTestbed != nullptr) g_object_unref(theTestbed);
  theTestbed = nullptr;
}

}  // namespace

extern "C" int wicket_usbemu_start(unsigned vendor_id, unsigned product_id) {
  if (theTestbed != nullptr) {
    std::fprintf(stderr, "wicket_usbemu: already started\n");
    return -1;
  }
  theTestbed = umockdev_testbed_new();
  // Only a testbed that exists can tell whether the preload redirects to it.
  if (!umockdev_in_mock_environment()) {
    std::fprintf(stderr, "wicket_usbemu: not under umockdev's preload; run under umockdev-wrapper\n");
    stopAll();
    return -1;
  }
  if (wicket_usbemu_add(vendor_id, product_id, "WICKET-EMU-1", 0) != 0) {
    stopAll();
    return -1;
  }
  return 0;
}

extern "C" int wicket_usbemu_add(unsigned vendor_id, unsigned product_id, const char* serial,
                                 int flags) {
  if (theTestbed == nullptr) {
    std::fprintf(stderr, "wicket_usbemu: not started\n");
    return -1;
  }
  Emulator* device = new Emulator;
  // Numbers begin at 2, as 1 is usually the root hub. A failed add stores nothing, so its number
  // is used again.
  const unsigned number = static_cast<unsigned>(theDevices.size()) + 2;
  // A null serial becomes an empty one, and the device descriptor then names no serial string.
  if (!device->start(theTestbed, vendor_id, product_id, serial ? serial : "", number, flags)) {
    delete device;
    return -1;
  }
  theDevices.push_back(device);
  return static_cast<int>(theDevices.size()) - 1;
}

extern "C" void wicket_usbemu_set_fault(int fault) { wicket_usbemu_set_device_fault(0, fault); }

extern "C" void wicket_usbemu_set_device_fault(int index, int fault) {
  // An index that add has not returned is ignored without a message.
  if (index >= 0 && static_cast<size_t>(index) < theDevices.size()) {
    theDevices[static_cast<size_t>(index)]->setFault(fault);
  }
}

extern "C" unsigned long wicket_usbemu_filler_seen(void) {
  // Reports the first device alone, and 0 when there is none.
  return theDevices.empty() ? 0 : theDevices.front()->fillerSeen();
}

extern "C" void wicket_usbemu_stop(void) { stopAll(); }

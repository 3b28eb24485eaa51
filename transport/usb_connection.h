// USBConnection: the Connection to a Styx server on a USB device. Requests
// go out as bulk OUT transfers, replies come back as bulk IN transfers, on
// the first bulk pair of the first interface (0x01 and 0x81 on most
// devices); both are filled with 0x01 bytes to whole packets, and the Styx
// size prefix, not the transfer, marks where a message ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/connection.h"
#include "transport/usb_backend.h"

class USBConnection : public vireo::Connection {
 public:
  USBConnection();  // over libusb-1.0
  explicit USBConnection(std::unique_ptr<USBBackend> backend);
  ~USBConnection() override;
  USBConnection(const USBConnection&) = delete;
  USBConnection& operator=(const USBConnection&) = delete;

  // Opens the first matching usable device, with this serial number
  // unless serial is empty, and begins its session with Tversion; true when
  // one is open on return. An attached connection returns true and touches
  // nothing. False when no device matches. Throws vireo::Error when one
  // matches but cannot be opened or claimed (saying why), when the USB
  // library cannot be started, or when the device does not speak 9P2000 (it
  // is then closed again).
  bool search(uint16_t vendorId, uint16_t productId, const std::string& serial = "");

  // The smallest multiple of the packet size greater than n; 0 while no
  // packet size is known.
  uint64_t transferLength(uint32_t n) const;
  // One bulk read of whole packets covering needed; appends what came.
  void fill(std::string& buffer, uint32_t needed);

  const std::string& name() const override { return name_; }
  bool isConnected() const override { return handle_ != nullptr; }
  void receive(std::string& into, uint32_t& count) override;
  void transmit(std::string& bytes, uint32_t& count) override;
  void endReply() override { receiveBuffer_.clear(); }
  // The device's orlop answers each request as it comes; the carrier
  // queues replies, so requests may be sent ahead.
  vireo::ConnectionTraits traits() const override {
    vireo::ConnectionTraits t;
    t.maxMessage = msize_;
    t.answersInOrder = true;
    t.pipelinesByDefault = true;
    return t;
  }
  // What the device still sends of the mismatched reply is read and
  // dropped before the next request goes out.
  void distrust() override;

 public:
  // What the search found; 0 and unknown while unattached.
  uint32_t packetSize() const { return packetSize_; }
  USBSpeed speed() const { return speed_; }
  uint8_t inEndpoint() const { return inEndpoint_; }
  uint8_t outEndpoint() const { return outEndpoint_; }
  const std::string& receiveBuffer() const { return receiveBuffer_; }

  static constexpr unsigned kTimeoutMs = 3000;
  static constexpr uint8_t kFiller = 0x01;
  // How long a read that drains a distrusted reply waits for more.
  static constexpr unsigned kDrainTimeoutMs = 50;

 private:
  // Takes the device if it is the one asked for. Returns why a matching
  // device could not be taken; "" when it was taken or did not match.
  std::string tryOpen(libusb_device* device, uint16_t vendorId, uint16_t productId,
                      const std::string& serial);
  bool hasSerial(libusb_device_handle* handle, uint8_t index, const std::string& serial);
  void requireConnected() const;
  // After a failed transfer: a vanished device detaches the connection, a
  // stalled endpoint is cleared so the next transfer can go through.
  void transferFailed(int result, uint8_t endpoint);
  void detach();
  void drain();

  libusb_device_handle* handle_ = nullptr;
  libusb_device* device_ = nullptr;
  int interfaceNumber_ = -1;
  uint32_t packetSize_ = 0;
  uint8_t inEndpoint_ = 0;
  uint8_t outEndpoint_ = 0;
  USBSpeed speed_ = USBSpeed::kUnknown;
  unsigned timeout_ = kTimeoutMs;
  std::string name_ = "none";
  std::string receiveBuffer_;
  uint32_t msize_ = 0xFFFF;
  bool stale_ = false;  // the device may still be sending a reply nobody waits for

  std::unique_ptr<USBBackend> backend_;
  bool started_ = false;  // backend_->init() succeeded; exit() is owed
};

// "high speed (480 Mb/s)" and the like.
const char* usbSpeedName(USBSpeed speed);

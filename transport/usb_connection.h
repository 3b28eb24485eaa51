// USBConnection: the Connection to a Styx server on a USB device. Requests
// go out as bulk OUT transfers, replies come back as bulk IN transfers, on
// the first bulk pair of the first interface (0x01 and 0x81 on most
// devices); both are filled with 0x01 bytes to whole packets, and the Styx
// size prefix, not the transfer, marks where a message ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transport/connection.h"
#include "transport/usb_backend.h"

class USBConnection : public vireo::Connection {
 public:
  USBConnection();  // over libusb-1.0
  explicit USBConnection(std::unique_ptr<USBBackend> backend);
  ~USBConnection() override;
  USBConnection(const USBConnection&) = delete;
  USBConnection& operator=(const USBConnection&) = delete;

  // Opens the first matching usable device; true when one is open on
  // return. An attached connection returns true and touches nothing.
  // Throws vireo::Error when the USB library cannot be started.
  bool search(uint16_t vendorId, uint16_t productId);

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

  // What the search found; 0 and unknown while unattached.
  uint32_t packetSize() const { return packetSize_; }
  USBSpeed speed() const { return speed_; }
  uint8_t inEndpoint() const { return inEndpoint_; }
  uint8_t outEndpoint() const { return outEndpoint_; }
  const std::string& receiveBuffer() const { return receiveBuffer_; }

  static constexpr unsigned kTimeoutMs = 3000;
  static constexpr uint8_t kFiller = 0x01;

 private:
  bool tryOpen(libusb_device* device, uint16_t vendorId, uint16_t productId);
  void requireConnected() const;
  // After a failed transfer: a vanished device detaches the connection, a
  // stalled endpoint is cleared so the next transfer can go through.
  void transferFailed(int result, uint8_t endpoint);
  void detach();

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

  std::unique_ptr<USBBackend> backend_;
  bool started_ = false;  // backend_->init() succeeded; exit() is owed
};

// "high speed (480 Mb/s)" and the like.
const char* usbSpeedName(USBSpeed speed);

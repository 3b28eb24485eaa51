// The bulk endpoints of a FunctionFS function through the kernel's native
// asynchronous I/O, so that one thread can wait for transfers, ep0 events
// and a stop request at once, and a transfer can be cancelled.
#pragma once

#include <linux/aio_abi.h>

#include <string>
#include <vector>

#include "gadget/carrier.h"

namespace gadget {

class AioEndpointPort : public EndpointPort {
 public:
  // The endpoint files are the caller's; ep0 only for refusing control
  // requests.
  AioEndpointPort(int ep0, int in, int out) : ep0_(ep0), in_(in), out_(out) {}
  ~AioEndpointPort() override;
  AioEndpointPort(const AioEndpointPort&) = delete;
  AioEndpointPort& operator=(const AioEndpointPort&) = delete;

  // 0, or -errno with the reason in error.
  int open(std::string& error);
  // Readable when transfers have finished.
  int completionFd() const { return eventFd_; }
  // Hands each finished transfer to the carrier.
  void reap(GadgetCarrier& carrier);

  uint16_t packetSize() override;
  int submitRead(size_t length) override;
  int submitWrite(const uint8_t* data, size_t length) override;
  void cancel() override;
  void stallSetup(bool deviceToHost) override;

 private:
  int submit(iocb& block, bool& inFlight);

  int ep0_, in_, out_;
  aio_context_t context_ = 0;
  int eventFd_ = -1;
  iocb readBlock_{}, writeBlock_{};  // the transfers in flight, one each way
  bool reading_ = false, writing_ = false;
  std::vector<uint8_t> readBuffer_;
};

}  // namespace gadget

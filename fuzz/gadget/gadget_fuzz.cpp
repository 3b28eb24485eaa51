// What a USB host can send the gadget carrier: arbitrary OUT transfers,
// interleaved with FunctionFS events and failed transfers, into a fresh
// test device. Every reply must go out filled to whole packets the way the
// host reads it, no transfer may start while another in its direction is
// in flight, and the replies waiting stay within the carrier's bound.
//
// Input: byte 0 picks the packet size (64 or 512); then steps, each an
// operation byte, and for a read two length bytes and that many data bytes.
#include <linux/usb/functionfs.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gadget/carrier.h"
#include "gadget/framing.h"
#include "server/testdevice/testdevice.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

struct CheckingPort : gadget::EndpointPort {
  uint16_t packet = 64;
  bool reading = false, writing = false;
  size_t readLength = 0;

  uint16_t packetSize() override { return packet; }
  int submitRead(size_t length) override {
    require(!reading);
    require(length >= packet && length % packet == 0 && length <= gadget::kLargestMessage + packet);
    reading = true;
    readLength = length;
    return 0;
  }
  int submitWrite(const uint8_t* data, size_t length) override {
    require(!writing);
    require(length >= 7);
    const size_t size = data[0] | data[1] << 8 | data[2] << 16 | static_cast<size_t>(data[3]) << 24;
    require(size >= gadget::kSmallestMessage && size <= gadget::kLargestMessage);
    require(length == gadget::replyTransferLength(size, packet));
    for (size_t i = size; i < length; ++i) require(data[i] == gadget::kFiller);
    writing = true;
    return 0;
  }
  void cancel() override {}
  void stallSetup(bool) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  orlop::StyxServer server{};
  if (orlop::buildTestDevice(server, nullptr, nullptr) == nullptr) return 0;
  CheckingPort port;
  port.packet = data[0] & 1 ? 512 : 64;
  {
    gadget::GadgetCarrier carrier(server, port);
    carrier.event(FUNCTIONFS_ENABLE);
    size_t at = 1;
    std::vector<uint8_t> transfer;
    while (at < size) {
      const uint8_t op = data[at++];
      switch (op % 8) {
        case 0:
        case 1:
        case 2: {  // an OUT read finishes with up to the bytes it asked for
          if (at + 2 > size) break;
          size_t length = data[at] | data[at + 1] << 8;
          at += 2;
          if (length > size - at) length = size - at;
          const uint8_t* bytes = data + at;
          at += length;
          if (!port.reading) break;
          if (length > port.readLength) length = port.readLength;
          transfer.assign(bytes, bytes + length);
          port.reading = false;
          carrier.readDone(static_cast<long>(length), transfer.data());
          break;
        }
        case 3:  // the host takes the reply
          if (!port.writing) break;
          port.writing = false;
          carrier.writeDone(1);
          break;
        case 4:
          carrier.event(static_cast<uint8_t>(op >> 3) % 7);  // any event
          break;
        case 5:
        case 6: {  // whatever is in flight fails
          const long error = op % 8 == 5 ? -ESHUTDOWN : -EIO;
          if (port.reading) {
            port.reading = false;
            carrier.readDone(error, nullptr);
          }
          if (port.writing) {
            port.writing = false;
            carrier.writeDone(error);
          }
          break;
        }
        default:
          carrier.event(FUNCTIONFS_ENABLE);
          break;
      }
      require(carrier.repliesQueued() <= 64);
    }
  }
  orlop::serverRelease(&server);
  return 0;
}

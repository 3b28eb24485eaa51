// The device side of the bulk framing USBConnection speaks. The host sends
// each request in one OUT transfer of whole packets, the request followed
// by 0x01 filler; it reads each reply as one packet, then as one transfer
// of whole packets covering what is still missing. A device transfer ends
// only when its buffer is full or a short packet comes, so requests are
// read a packet at a time until the size prefix says how much follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gadget {

class RequestAssembler {
 public:
  enum Outcome {
    kMore,       // read nextRead() bytes more
    kRequest,    // request() holds one whole request
    kDiscarded,  // filler or a broken transfer was dropped; start again
  };

  explicit RequestAssembler(size_t packetSize = 512) { reset(packetSize); }
  void reset(size_t packetSize);

  // Bytes the next OUT read asks for: a packet at the start of a request,
  // then whole packets covering the rest.
  size_t nextRead() const { return nextRead_; }
  // One completed OUT read of length bytes (fewer than asked: a short
  // packet ended the host's transfer).
  Outcome add(const uint8_t* data, size_t length) { return take(data, length, nextRead_); }
  // A read of asked bytes (whole packets) that began a transfer, whatever
  // was being gathered before.
  Outcome addFirst(const uint8_t* data, size_t length, size_t asked) {
    reset(packetSize_);
    return take(data, length, asked);
  }

  // The request, writable (the server unpacks in place); valid after
  // kRequest until the next add or reset.
  uint8_t* request() { return bytes_.data(); }
  uint16_t requestSize() const { return static_cast<uint16_t>(bytes_.size()); }

 private:
  Outcome take(const uint8_t* data, size_t length, size_t asked);
  Outcome discard();

  size_t packetSize_ = 512;
  size_t nextRead_ = 512;
  size_t size_ = 0;  // from the size prefix, once read
  // The request ended on a packet boundary, so the host's transfer has one
  // more packet, of filler, which is read before the request is served:
  // until then the host's transfer is unfinished and it reads no reply.
  bool fillerOwed_ = false;
  std::vector<uint8_t> bytes_;
};

// The bytes a reply of size bytes goes out as, filler included, so that it
// ends exactly where the host's reads of it end: one packet for a reply
// that fits one, else the smallest multiple of the packet size above size.
size_t replyTransferLength(size_t size, size_t packetSize);

constexpr uint8_t kFiller = 0x01;
constexpr size_t kSmallestMessage = 7;  // size[4] type[1] tag[2]
constexpr size_t kLargestMessage = 0xFFFF;

}  // namespace gadget

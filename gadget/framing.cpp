#include "gadget/framing.h"

namespace gadget {

namespace {

size_t roundUp(size_t n, size_t packetSize) { return (n + packetSize - 1) / packetSize * packetSize; }

uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

void RequestAssembler::reset(size_t packetSize) {
  packetSize_ = packetSize == 0 ? 512 : packetSize;
  nextRead_ = packetSize_;
  size_ = 0;
  fillerOwed_ = false;
  bytes_.clear();
}

RequestAssembler::Outcome RequestAssembler::discard() {
  reset(packetSize_);
  return kDiscarded;
}

RequestAssembler::Outcome RequestAssembler::take(const uint8_t* data, size_t length,
                                                size_t asked) {
  if (length > asked) length = asked;  // a read never brings more than it asked
  if (fillerOwed_) {
    fillerOwed_ = false;
    return kRequest;
  }
  if (size_ == 0) bytes_.clear();      // a new transfer; the last request was handed out
  bytes_.insert(bytes_.end(), data, data + length);

  if (size_ == 0) {
    // The start of a transfer. A size outside what a message can be is
    // filler (0x01010101) left over from a request that ended on a packet
    // boundary, or bytes of something else: nothing to answer.
    if (bytes_.size() < 4) return discard();
    const uint32_t size = get32(bytes_.data());
    if (size < kSmallestMessage || size > kLargestMessage) return discard();
    size_ = size;
  }
  if (bytes_.size() >= size_) {
    bytes_.resize(size_);  // the rest of the transfer is filler
    nextRead_ = packetSize_;
    fillerOwed_ = size_ % packetSize_ == 0;
    size_ = 0;
    return fillerOwed_ ? kMore : kRequest;
  }
  // A short packet ended the transfer before the request did.
  if (length < asked) return discard();
  nextRead_ = roundUp(size_ - bytes_.size(), packetSize_);
  return kMore;
}

size_t replyTransferLength(size_t size, size_t packetSize) {
  if (packetSize == 0) return size;
  if (size <= packetSize) return packetSize;
  return (size / packetSize + 1) * packetSize;
}

}  // namespace gadget

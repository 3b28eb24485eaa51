/*
 * Plays the device end of the bulk pair: out gathers a request, serve runs it through the test
 * server, and in hands the framed result back piece by piece. Replies arrive through acceptReply
 * during the serverInput call, collect in reply_ and are cut into transfers by queue. Call build
 * first; without it requests are taken but get no reply.
 */
#include "transport/tests/usbemu/usbemu_device.h"

#include <algorithm>
#include <cstring>

#include "server/testdevice/testdevice.h"

namespace usbemu {

namespace {

constexpr uint8_t kFiller = 0x01;
constexpr size_t kSmallestMessage = 7;  // size[4] type[1] tag[2]
constexpr size_t kTricklePiece = 7;

size_t sizeOf(const std::vector<uint8_t>& bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<size_t>(bytes[3]) << 24;
}

}  // namespace

bool Device::build() {
  built_ = orlop::buildTestDevice(server_, &Device::acceptReply, this) != nullptr;
  return built_;
}

void Device::release() {
  if (built_) orlop::serverRelease(&server_);
  built_ = false;
}

bool Device::out(const uint8_t* bytes, size_t length) {
  request_.insert(request_.end(), bytes, bytes + length);
  if (request_.size() < 4) return false;
  const size_t size = sizeOf(request_);
  // Four filler bytes read as 0x01010101, far above 0xFFFF, so leftover padding lands here. The
  // upper limit also keeps the uint16_t cast in serve lossless.
  if (size < kSmallestMessage || size > 0xFFFF) {
    // Not the start of a request: filler, or bytes of one never finished.
    fillerSeen_ += request_.size();
    request_.clear();
    return false;
  }
  if (request_.size() < size) return false;
  for (size_t i = size; i < request_.size(); ++i) fillerSeen_ += request_[i] == kFiller;
  request_.resize(size);
  serve();
  request_.clear();
  return true;
}

void Device::serve() {
  reply_.clear();
  if (built_) {
    orlop::serverInput(&server_, static_cast<uint16_t>(request_.size()), request_.data());
  }
  if (reply_.empty() || silent_) return;
  if (short_) return queue(reply_.data(), reply_.size() / 2, 0);
  // A 19-byte reply gets 45 filler bytes and a 64-byte one a whole extra packet, so at least one
  // filler byte follows.
  if (!trickle_) return queue(reply_.data(), reply_.size(), kPacketSize - reply_.size() % kPacketSize);
  size_t at = 0;
  // A 20-byte reply leaves as 7, 7 and 6 bytes, the 6 followed by 58 of filler. Stopping at 7 or
  // fewer keeps the last piece from being empty.
  for (; reply_.size() - at > kTricklePiece; at += kTricklePiece) {
    queue(reply_.data() + at, kTricklePiece, 0);
  }
  // The host asks for at least a packet, so this last one is taken whole.
  queue(reply_.data() + at, reply_.size() - at, kPacketSize - (reply_.size() - at));
}

void Device::queue(const uint8_t* bytes, size_t length, size_t filler) {
  std::vector<uint8_t> transfer(bytes, bytes + length);
  transfer.insert(transfer.end(), filler, kFiller);
  outbound_.push_back(std::move(transfer));
}

int Device::acceptReply(orlop::StyxServer* server, uint16_t headLength, const uint8_t* head,
                        uint16_t dataLength, const uint8_t* data) {
  Device* device = static_cast<Device*>(server->context);
  device->reply_.insert(device->reply_.end(), head, head + headLength);
  if (dataLength != 0) device->reply_.insert(device->reply_.end(), data, data + dataLength);
  return 0;
}

size_t Device::in(uint8_t* into, size_t room) {
  if (outbound_.empty()) return 0;
  const std::vector<uint8_t>& front = outbound_.front();
  const size_t n = std::min(room, front.size() - sent_);
  std::memcpy(into, front.data() + sent_, n);
  sent_ += n;
  if (sent_ == front.size()) {
    outbound_.pop_front();
    sent_ = 0;
  }
  return n;
}

}  // namespace usbemu

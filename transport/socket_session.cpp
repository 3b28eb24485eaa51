#include "transport/socket_session.h"

#include <algorithm>
#include <cstring>

#include "wire/styx.h"

namespace {

// Two frames of the largest size: a complete frame always fits beside the
// start of the next, so input never waits on room alone.
constexpr size_t INPUT_CAPACITY = 2 * 65536;

uint32_t readLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

SocketSession::SocketSession() : input_(INPUT_CAPACITY) {}

SocketSession::~SocketSession() { orlop::serverRelease(&styx_); }

bool SocketSession::start(uint32_t fidLimit, orlop::TraceSink trace, void* traceContext,
                          std::shared_ptr<DeviceSource> device) {
  device_ = device != nullptr ? std::move(device) : testDevice();
  if (!device_->build(styx_, sink, this)) return false;
  styx_.fidLimit = fidLimit;
  styx_.errors = &orlop::ERRNO_ERROR_TEXTS;
  if (trace != nullptr) orlop::setTraceSink(styx_, trace, traceContext);
  return true;
}

int SocketSession::sink(orlop::StyxServer* server, uint16_t headLength, const uint8_t* head,
                        uint16_t dataLength, const uint8_t* data) {
  auto* session = static_cast<SocketSession*>(server->context);
  try {
    session->output_.append(reinterpret_cast<const char*>(head), headLength);
    if (dataLength > 0) session->output_.append(reinterpret_cast<const char*>(data), dataLength);
  } catch (...) {
    session->failed_ = true;
  }
  return 0;
}

uint8_t* SocketSession::inputRoom(size_t* room) {
  if (inputStart_ > 0 && inputEnd_ + styx::MAXMESSAGE > input_.size()) {
    std::memmove(input_.data(), input_.data() + inputStart_, inputEnd_ - inputStart_);
    inputEnd_ -= inputStart_;
    inputStart_ = 0;
  }
  *room = input_.size() - inputEnd_;
  return input_.data() + inputEnd_;
}

void SocketSession::received(size_t count) { inputEnd_ = std::min(inputEnd_ + count, input_.size()); }

bool SocketSession::process(size_t outputLimit, bool* consumed) {
  *consumed = false;
  const uint32_t limit = std::min<uint32_t>(styx_.msize, styx::MAXMESSAGE);
  while (!failed_ && pendingOutput() < outputLimit) {
    const size_t available = inputEnd_ - inputStart_;
    if (available < 4) break;
    uint8_t* frame = input_.data() + inputStart_;
    const uint32_t size = readLe32(frame);
    if (size < styx::HEADERSIZE || size > limit) return false;
    if (available < size) break;
    const int rc = device_->input(styx_, static_cast<uint16_t>(size), frame);
    inputStart_ += size;
    *consumed = true;
    if (rc < 0) return false;
  }
  if (inputStart_ == inputEnd_) inputStart_ = inputEnd_ = 0;
  return !failed_;
}

bool SocketSession::partial() const {
  const size_t left = inputEnd_ - inputStart_;
  return left > 0 && (left < 4 || left < readLe32(input_.data() + inputStart_));
}

void SocketSession::sent(size_t count) {
  outputSent_ = std::min(outputSent_ + count, output_.size());
  if (outputSent_ == output_.size()) {
    output_.clear();
    outputSent_ = 0;
  } else if (outputSent_ > 64 * 1024 && outputSent_ * 2 > output_.size()) {
    output_.erase(0, outputSent_);
    outputSent_ = 0;
  }
}

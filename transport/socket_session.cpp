#include "transport/socket_session.h"

#include <algorithm>

#include "wire/styx.h"

namespace {

// Received bytes wait here until the carrier takes them; it gathers each
// frame in a buffer of its own, so this needs no room for a whole one.
constexpr size_t INPUT_CAPACITY = 64 * 1024;

}  // namespace

SocketSession::SocketSession() : input_(INPUT_CAPACITY), frame_(styx::MAXMESSAGE) {}

SocketSession::~SocketSession() { orlop::serverRelease(&styx_); }

bool SocketSession::start(uint32_t fidLimit, orlop::TraceSink trace, void* traceContext,
                          std::shared_ptr<DeviceSource> device) {
  device_ = device != nullptr ? std::move(device) : testDevice();
  if (orlop::carrierInit(&carrier_, &styx_, frame_.data(), static_cast<uint32_t>(frame_.size()),
                         write, this) != 0 ||
      !device_->build(styx_, orlop::carrierSink, &carrier_)) {
    return false;
  }
  // The server's own frame time-out ends a request half sent; a pause on a
  // socket says nothing.
  carrier_.quietMs = 0;
  // Bytes that are no request close the connection, so no request after
  // them may take effect with its reply thrown away.
  carrier_.stopAtUnreadable = true;
  styx_.fidLimit = fidLimit;
  styx_.errors = &orlop::ERRNO_ERROR_TEXTS;
  if (trace != nullptr) orlop::setTraceSink(styx_, trace, traceContext);
  return true;
}

// Asks the carrier to stop once the replies waiting reach the limit, so a
// client that does not read cannot make the server buffer without end.
int SocketSession::write(void* context, const uint8_t* bytes, size_t length) {
  auto* session = static_cast<SocketSession*>(context);
  try {
    session->output_.append(reinterpret_cast<const char*>(bytes), length);
  } catch (...) {
    session->failed_ = true;
    return 1;
  }
  return session->pendingOutput() >= session->outputLimit_ ? 1 : 0;
}

uint8_t* SocketSession::inputRoom(size_t* room) {
  if (inputStart_ > 0) {
    std::copy(input_.begin() + static_cast<long>(inputStart_),
              input_.begin() + static_cast<long>(inputEnd_), input_.begin());
    inputEnd_ -= inputStart_;
    inputStart_ = 0;
  }
  *room = input_.size() - inputEnd_;
  return input_.data() + inputEnd_;
}

void SocketSession::received(size_t count) { inputEnd_ = std::min(inputEnd_ + count, input_.size()); }

bool SocketSession::process(size_t outputLimit, bool* consumed) {
  *consumed = false;
  outputLimit_ = outputLimit;
  if (failed_ || inputEnd_ == inputStart_ || pendingOutput() >= outputLimit) return !failed_;
  const long taken = orlop::carrierInput(&carrier_, input_.data() + inputStart_,
                                         inputEnd_ - inputStart_, 0);
  if (taken == orlop::CARRIER_GARBAGE) return false;
  inputStart_ += static_cast<size_t>(taken);
  *consumed = taken > 0;
  if (inputStart_ == inputEnd_) inputStart_ = inputEnd_ = 0;
  return !failed_;
}

bool SocketSession::partial() const { return orlop::carrierPartial(&carrier_); }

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

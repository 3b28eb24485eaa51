#include "serve/socket_session.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "wire/styx.h"

namespace {

// What one recv takes at most. The buffer is the thread's, shared by every
// session its loop serves, so an idle connection holds none of it.
constexpr size_t RECEIVE_CAPACITY = 64 * 1024;
// The frame buffer is made when bytes arrive and let go once no frame is
// begun, so an idle connection holds none. This much takes every usual
// request; a large Twrite or Twalk grows it.
constexpr uint32_t INITIAL_FRAME = 256;

uint8_t* threadReceiveBuffer() {
  thread_local std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[RECEIVE_CAPACITY]);
  return buffer.get();
}

}  // namespace

SocketSession::SocketSession() = default;

SocketSession::~SocketSession() { orlop::serverRelease(&styx_); }

bool SocketSession::start(uint32_t fidLimit, orlop::TraceSink trace, void* traceContext,
                          std::shared_ptr<DeviceSource> device, void (*wake)(void*),
                          void* wakeContext) {
  device_ = device != nullptr ? std::move(device) : testDevice();
  // The frame limit is a whole message; the buffer grows to it on demand.
  // Until bytes arrive the carrier holds a buffer it never touches.
  static uint8_t unused[1];
  if (orlop::carrierInit(&carrier_, &styx_, unused, styx::MAXMESSAGE, write, this) != 0 ||
      !device_->build(styx_, orlop::carrierSink, &carrier_)) {
    return false;
  }
  carrier_.room = 0;
  carrier_.grow = grow;
  // The server's own frame time-out ends a request half sent; a pause on a
  // socket says nothing.
  carrier_.quietMs = 0;
  // Bytes that are no request close the connection, so no request after
  // them may take effect with its reply thrown away.
  carrier_.stopAtUnreadable = true;
  styx_.fidLimit = fidLimit;
  styx_.errors = &orlop::ERRNO_ERROR_TEXTS;
  if (trace != nullptr) orlop::setTraceSink(styx_, trace, traceContext);
  if (wake != nullptr) device_->setWaker(styx_, wake, wakeContext);
  return true;
}

// Asks the carrier to stop once the replies waiting reach the limit, so a
// client that does not read cannot make the server buffer without end.
int SocketSession::write(void* context, const uint8_t* bytes, size_t length) {
  auto* session = static_cast<SocketSession*>(context);
  try {
    if (session->tap_) session->tap_->repliesSent(bytes, length);
    session->output_.append(reinterpret_cast<const char*>(bytes), length);
  } catch (...) {
    session->failed_ = true;
    return 1;
  }
  return session->pendingOutput() >= session->outputLimit_ ? 1 : 0;
}

// Doubling, so that frames growing a little at a time do not copy each time.
uint8_t* SocketSession::grow(void* context, uint32_t size, uint32_t have) {
  auto* session = static_cast<SocketSession*>(context);
  if (size <= session->frameSize_) return session->frame_.get();
  const uint32_t limit = session->carrier_.capacity;
  uint32_t wanted = std::max(size, std::min(limit, session->frameSize_ * 2));
  std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[wanted]);
  if (!bigger) return nullptr;
  if (have > 0) std::memcpy(bigger.get(), session->frame_.get(), std::min(have, session->frameSize_));
  session->frame_ = std::move(bigger);
  session->frameSize_ = wanted;
  return session->frame_.get();
}

uint8_t* SocketSession::inputRoom(size_t* room) {
  uint8_t* buffer = threadReceiveBuffer();
  *room = pendingInput() == 0 && buffer != nullptr ? RECEIVE_CAPACITY : 0;
  return buffer;
}

void SocketSession::received(size_t count) {
  if (pendingInput() > 0 || count == 0) return;
  input_ = threadReceiveBuffer();
  inputStart_ = 0;
  inputEnd_ = std::min(count, RECEIVE_CAPACITY);
}

bool SocketSession::process(size_t outputLimit, bool* consumed) {
  *consumed = false;
  outputLimit_ = outputLimit;
  if (failed_) return false;
  // Posts from other threads answer held reads before new requests run.
  device_->awaitPosts(styx_, 0);
  if (pendingInput() > 0 && pendingOutput() < outputLimit) {
    if (!frame_) {
      frame_.reset(new (std::nothrow) uint8_t[INITIAL_FRAME]);
      if (!frame_) return false;
      frameSize_ = INITIAL_FRAME;
      carrier_.buffer = frame_.get();
      carrier_.room = frameSize_;
    }
    // Requests are shown before the replies the carrier writes for them;
    // what it leaves for later has been seen already.
    if (tap_ && pendingInput() > tapped_) {
      tap_->sent(input_ + inputStart_ + tapped_, pendingInput() - tapped_);
      tapped_ = pendingInput();
    }
    const long taken = orlop::carrierInput(&carrier_, input_ + inputStart_, pendingInput(), 0);
    if (taken == orlop::CARRIER_GARBAGE) return false;
    inputStart_ += static_cast<size_t>(taken);
    tapped_ -= std::min(tapped_, static_cast<size_t>(taken));
    *consumed = taken > 0;
  }
  return settle() && !failed_;
}

bool SocketSession::settle() {
  if (pendingInput() == 0) {
    input_ = nullptr;
    inputStart_ = inputEnd_ = 0;
    std::string().swap(kept_);
  } else if (input_ != reinterpret_cast<const uint8_t*>(kept_.data())) {
    try {
      kept_.assign(reinterpret_cast<const char*>(input_) + inputStart_, pendingInput());
    } catch (...) {
      return false;
    }
    input_ = reinterpret_cast<const uint8_t*>(kept_.data());
    inputEnd_ -= inputStart_;
    inputStart_ = 0;
  }
  if (carrier_.have == 0 && frame_) {
    frame_.reset();
    frameSize_ = 0;
    carrier_.buffer = nullptr;
    carrier_.room = 0;
  }
  return true;
}

bool SocketSession::partial() const { return orlop::carrierPartial(&carrier_); }

void SocketSession::sent(size_t count) {
  outputSent_ = std::min(outputSent_ + count, output_.size());
  if (outputSent_ == output_.size()) {
    std::string().swap(output_);
    outputSent_ = 0;
  } else if (outputSent_ > 64 * 1024 && outputSent_ * 2 > output_.size()) {
    output_.erase(0, outputSent_);
    outputSent_ = 0;
  }
}

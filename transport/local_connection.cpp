/*
 * Carries Styx messages between a client and a server that the connection owns, all in one
 * process. transmit hands a request to the server, whose replies come back through acceptReply
 * into buffer_; receive and receiveInto then take bytes from readPosition_ on. When nothing is
 * buffered and a read is held, both first go through awaitHeld, which lets the device apply posts
 * until a reply arrives or time runs out.
 */
#include "transport/local_connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "client/stopping.h"
#include "client/vireo.h"

namespace {

// Caps a single wait while the call can be stopped, so that checkStop gets its turn long before
// the whole held timeout has passed.
constexpr long STOP_POLL_MS = 10;

const std::string& localName() {
  static const std::string name("local");
  return name;
}

}  // namespace

LocalConnection::LocalConnection(uint32_t msize) : LocalConnection(testDevice(), msize) {}

LocalConnection::LocalConnection(std::shared_ptr<DeviceSource> device, uint32_t msize)
    : device_(std::move(device)), server_(new orlop::StyxServer()) {
  if (device_ == nullptr || !device_->build(*server_, &LocalConnection::acceptReply, this)) {
    orlop::serverRelease(server_);
    delete server_;
    throw vireo::CannotConnectError();
  }
  try {
    msize_ = vireo::startSession(*this, msize);
  } catch (...) {
    // A constructor that throws gets no destructor call and server_ is a raw pointer, so both
    // failure paths release it by hand.
    orlop::serverRelease(server_);
    delete server_;
    throw;
  }
}

void LocalConnection::distrust() {
  buffer_.clear();
  readPosition_ = 0;
}

LocalConnection::~LocalConnection() {
  orlop::serverRelease(server_);
  delete server_;
}

const std::string& LocalConnection::name() const { return localName(); }

void LocalConnection::transmit(std::string& bytes, uint32_t& count) {
  // A count the bytes cannot back, or one beyond the largest message, is
  // not a request: nothing is served and the reply stays empty.
  if (count == 0 || count > bytes.size() || count > styx::MAXMESSAGE) return;
  orlop::serverInput(server_, static_cast<uint16_t>(count), reinterpret_cast<uint8_t*>(&bytes[0]));
}

void LocalConnection::awaitHeld() {
  if (buffered() != 0 || server_->heldCount == 0) return;
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so posts that answer no held read cannot stretch the wait.
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(heldTimeoutMs_);
  while (buffered() == 0 && server_->heldCount != 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    // A call that may be cancelled, time out or be interrupted looks now
    // and then; the client's Tflush then ends the held read.
    const bool mayStop = vireo::stoppable();
    if (mayStop && left > STOP_POLL_MS) left = STOP_POLL_MS;
    device_->awaitPosts(*server_, static_cast<int>(left));
    if (mayStop && buffered() == 0) vireo::checkStop();
  }
  if (buffered() != 0 || server_->heldCount == 0) return;
  // Timed out: flush every held read, so that no late answer is taken for
  // a later request's reply; the Rflushes are dropped with the rest.
  for (int bound = 0; server_->heldCount != 0 && bound < 65536; ++bound) {
    uint16_t tag = 0;
    if (!orlop::firstHeldTag(server_, &tag)) break;
    // Nine bytes, low byte first: the size, the type, the flush's own tag 0xFFFE and the held tag,
    // so tag 0x0102 goes out as 02 01.
    uint8_t flush[9] = {9, 0, 0, 0, styx::Tflush, 0xFE, 0xFF,
                        static_cast<uint8_t>(tag & 0xFF), static_cast<uint8_t>(tag >> 8)};
    orlop::serverInput(server_, sizeof flush, flush);
  }
  distrust();
}

void LocalConnection::receive(std::string& into, uint32_t& count) {
  awaitHeld();
  const size_t available = buffered();
  // A short count is normal: asked for 100 bytes with 30 buffered, the call delivers 30 and sets
  // count to 30.
  if (count > available) count = static_cast<uint32_t>(available);
  if (count == 0) return;
  into.append(buffer_, readPosition_, count);
  readPosition_ += count;
  if (readPosition_ == buffer_.size()) {
    buffer_.clear();
    readPosition_ = 0;
  }
}

void LocalConnection::receiveInto(uint8_t* into, uint32_t& count) {
  awaitHeld();
  const size_t available = buffered();
  if (count > available) count = static_cast<uint32_t>(available);
  if (count == 0) return;
  std::memcpy(into, buffer_.data() + readPosition_, count);
  readPosition_ += count;
  if (readPosition_ == buffer_.size()) {
    buffer_.clear();
    readPosition_ = 0;
  }
}

void LocalConnection::append(const uint8_t* bytes, size_t length) {
  // Dropping the read part only once it is half the buffer keeps the copying small: with 60 of 100
  // bytes read, 40 are moved; with 40 read, nothing moves yet.
  if (readPosition_ > 0 && readPosition_ >= buffer_.size() / 2) {
    buffer_.erase(0, readPosition_);
    readPosition_ = 0;
  }
  buffer_.append(reinterpret_cast<const char*>(bytes), length);
}

int LocalConnection::acceptReply(orlop::StyxServer* server, uint16_t headLength,
                                 const uint8_t* head, uint16_t dataLength,
                                 const uint8_t* data) {
  if (server == nullptr || server->context == nullptr) return 0;
  // The context is the this pointer that the constructor gave to build.
  LocalConnection* connection = static_cast<LocalConnection*>(server->context);
  if (head != nullptr && headLength != 0) connection->append(head, headLength);
  if (data != nullptr && dataLength != 0) connection->append(data, dataLength);
  return 0;
}

/*
 * Feeds one connection's bytes to a shared broker and holds the replies until the socket takes
 * them. Received bytes pass through a per-thread buffer into input_, process() hands whole frames
 * on and collects replies into output_, and sent() retires what was written. inputRoom(), the read
 * and received() must follow each other on one thread, before another session there reuses the
 * buffer.
 */
#include "serve/broker/broker_session.h"

#include <algorithm>

#include "wire/bytes.h"
#include "wire/styx.h"

namespace broker {

namespace {

// Received bytes land in the thread's buffer and only what is not yet
// taken stays with the session, so an idle session holds no buffer.
constexpr size_t RECEIVE_CHUNK = 64 * 1024;

char* threadBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[RECEIVE_CHUNK]);
  return buffer.get();
}

}  // namespace

BrokerSession::BrokerSession(std::shared_ptr<Broker> broker, size_t replyLimit,
                             Broker::Notify waker, void* context)
    : broker_(std::move(broker)), client_(broker_->open(waker, context)), replyLimit_(replyLimit) {}

BrokerSession::~BrokerSession() { broker_->close(client_); }

uint8_t* BrokerSession::inputRoom(size_t* room) {
  if (blocked_) {
    *room = 0;
    return nullptr;
  }
  *room = RECEIVE_CHUNK;
  return reinterpret_cast<uint8_t*>(threadBuffer());
}

void BrokerSession::received(size_t count) {
  input_.append(threadBuffer(), std::min(count, RECEIVE_CHUNK));
}

bool BrokerSession::process(size_t outputLimit, bool* consumed) {
  *consumed = false;
  blocked_ = false;
  broker_->collect(client_, output_);
  while (input_.size() - taken_ >= 4 && pendingOutput() < outputLimit) {
    auto* at = reinterpret_cast<uint8_t*>(&input_[taken_]);
    const uint32_t size = styx::wirebytes::get32(at);
    if (size < styx::HEADERSIZE || size > broker_->msize(client_)) return false;
    if (input_.size() - taken_ < size) break;
    // The refused frame stays in input_, and blocked_ makes inputRoom() offer no room until a
    // later process() clears it and tries again.
    if (!broker_->acceptsMore(client_)) {
      blocked_ = true;
      break;
    }
    if (!broker_->request(client_, at, size)) return false;
    taken_ += size;
    *consumed = true;
    broker_->collect(client_, output_);
  }
  if (taken_ == input_.size()) {
    taken_ = 0;
    // Swapping with an empty string gives the memory back, which clear() need not do.
    std::string().swap(input_);
  } else if (taken_ > 0 && taken_ * 2 >= input_.size()) {
    // Waiting until half is taken bounds the copying: with 300 of 500 bytes taken, 200 move.
    input_.erase(0, taken_);
    taken_ = 0;
  }
  return pendingOutput() <= replyLimit_;
}

void BrokerSession::sent(size_t count) {
  sentCount_ = std::min(sentCount_ + count, output_.size());
  if (sentCount_ == output_.size()) {
    std::string().swap(output_);
    sentCount_ = 0;
  } else if (sentCount_ > 64 * 1024 && sentCount_ * 2 > output_.size()) {
    output_.erase(0, sentCount_);
    sentCount_ = 0;
  }
}

}  // namespace broker

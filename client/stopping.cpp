/*
 * Decides when the calling thread's call must end, and settles the requests it leaves in flight.
 * Scopes form a per-thread stack linked through outer_, and stopReason consults the top one only,
 * then the process's interruption check. checkStop turns a reason into a CallStopped and marks the
 * scope spent, so that clean-up under it is not stopped again. flushRequests pushes a scope of its
 * own, whose deadline bounds the whole flush.
 */
#include "client/stopping.h"

#include <string>
#include <vector>

#include "client/reply.h"
#include "wire/bytes.h"

namespace vireo {
namespace {

thread_local StopScope* innermost = nullptr;

const char* textOf(StopReason why) {
  switch (why) {
    case StopReason::cancelled:
      return "cancelled";
    case StopReason::timedOut:
      return "timed out waiting for the reply";
    case StopReason::interrupted:
      return "interrupted";
    case StopReason::none:
      break;
  }
  return "no error";
}

}  // namespace

// The generation is sampled here, so earlier cancels do not count: built at generation 3, the
// scope stops once the canceller reads 4.
StopScope::StopScope(const Canceller* canceller, StopClock::time_point deadline)
    : canceller_(canceller),
      generation_(canceller != nullptr ? canceller->generation() : 0),
      deadline_(deadline),
      outer_(innermost) {
  innermost = this;
}

StopScope::StopScope(const Canceller* canceller, uint64_t generation,
                     StopClock::time_point deadline)
    : canceller_(canceller), generation_(generation), deadline_(deadline), outer_(innermost) {
  innermost = this;
}

// Scopes must end in reverse order on the thread that made them, or innermost would be left
// pointing at a dead one.
StopScope::~StopScope() { innermost = outer_; }

bool StopScope::active() { return innermost != nullptr; }

StopReason stopReason() {
  const StopScope* s = innermost;
  if (s != nullptr) {
    // The order of these tests matters: a spent scope hides even an interrupt, a cancel wins over
    // a passed deadline, and a held scope still obeys its deadline but not an interrupt.
    if (s->spent_) return StopReason::none;
    if (s->canceller_ != nullptr && s->canceller_->generation() != s->generation_) {
      return StopReason::cancelled;
    }
    if (s->deadline_ != StopClock::time_point::max() && StopClock::now() >= s->deadline_) {
      return StopReason::timedOut;
    }
    if (s->held_) return StopReason::none;
  }
  return interruptRequested() ? StopReason::interrupted : StopReason::none;
}

bool stoppable() { return innermost != nullptr || interruptCheckSet(); }

thread_local int stopsAlive = 0;

CallStopped::CallStopped(StopReason why) : Error(textOf(why), -1), reason(why) { ++stopsAlive; }
// Copies are counted because each one's destructor takes one off; declaring this constructor also
// rules out an implicit move that would skip the count.
CallStopped::CallStopped(const CallStopped& other) : Error(other), reason(other.reason) {
  ++stopsAlive;
}
CallStopped::~CallStopped() { --stopsAlive; }
bool CallStopped::unwinding() { return stopsAlive > 0; }

void checkStop() {
  const StopReason why = stopReason();
  if (why == StopReason::none) return;
  if (innermost != nullptr) innermost->spent_ = true;
  throw CallStopped(why);
}

FlushScope::FlushScope(StopClock::duration limit) : scope_(nullptr, StopClock::now() + limit) {
  scope_.held_ = true;
}

FlushScope::~FlushScope() = default;

void flushRequests(Connection& connection, const uint16_t* tags, size_t count) {
  if (count == 0) return;
  const FlushScope limit(FLUSHLIMIT);
  Session& session = connection.session();
  const uint32_t maxMessage = connection.maxMessage();
  std::vector<uint16_t> flushes;
  std::vector<bool> flushed(count, false);
  try {
    std::string requests;
    for (size_t i = 0; i < count; ++i) {
      StyxMessage tflush;
      tflush.type = styx::Tflush;
      tflush.tag = session.acquireTag();
      flushes.push_back(tflush.tag);
      tflush.oldtag = tags[i];
      const uint16_t size = styx::messageSize(tflush);
      std::string one(size, '\0');
      styx::packMessage(tflush, reinterpret_cast<uint8_t*>(&one[0]), size);
      if (connection.traits().takesBatches) {
        requests += one;
      } else {
        uint32_t n = size;
        connection.transmit(one, n);
      }
    }
    if (!requests.empty()) {
      uint32_t n = static_cast<uint32_t>(requests.size());
      connection.transmit(requests, n);
    }
    size_t owed = count;
    std::string reply;
    // Suppose tags 5 and 6 are flushed with tags 9 and 10. A late reply to 5 is dropped with owed
    // still 2, then the Rflushes for 9 and 10 bring it to 0. A repeated Rflush matches nothing and
    // ends in corrupt.
    while (owed > 0) {
      reply.clear();
      const uint32_t length = receiveSize(connection, reply, maxMessage);
      receiveBody(connection, reply, length);
      if (length < styx::HEADERSIZE) corrupt(connection);
      const uint8_t* r = reinterpret_cast<const uint8_t*>(reply.data());
      const uint8_t type = r[4];
      const uint16_t tag = styx::wirebytes::get16(r + 5);
      bool known = false;
      for (size_t i = 0; i < count && !known; ++i) {
        // A reply that was already on its way when the flush went out.
        if (tag == tags[i]) known = true;
        if (tag == flushes[i] && type == styx::Rflush && !flushed[i]) {
          flushed[i] = true;
          --owed;
          known = true;
        }
      }
      if (!known) corrupt(connection);
    }
  } catch (...) {
    // The flush tags go back on failure too, while the connection is distrusted because replies
    // may still be due on it.
    for (uint16_t tag : flushes) session.releaseTag(tag);
    connection.distrust();
    throw;
  }
  for (uint16_t tag : flushes) session.releaseTag(tag);
}

}  // namespace vireo

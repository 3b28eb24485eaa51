/*
 * Callers queue pointers to their own requests under mutex_ and wait on answered_, while one
 * sender thread moves the oldest into a batch, exchanges it with mutex_ released, then marks the
 * results and wakes everyone. The link owns no request, so run() gives one up at once only while
 * it is still in the queue. From sent to done, the sender alone writes a request's results.
 */
#include "mount/link.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>
#include <vector>

#include "client/pipeline.h"
#include "client/vireo.h"

namespace wicket_mount {

Link::~Link() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so that the sender cannot test its condition, miss the change and then
    // sleep through the notification.
    closing_ = true;
  }
  wanted_.notify_all();
  // serve() returns only on an empty queue, so requests still waiting are sent before the join
  // ends.
  if (sender_.joinable()) sender_.join();
}

void Link::run(Request& request, const std::function<bool()>& interrupted) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!sender_.joinable()) {
    try {
      sender_ = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
      request.failed = true;
      request.error = "out of memory";
      return;
    }
  }
  waiting_.push_back(&request);
  wanted_.notify_one();
  while (!request.done) {
    answered_.wait_for(lock, std::chrono::milliseconds(20));
    if (request.done || !interrupted()) continue;
    if (!request.sent) {
      const auto queued = std::find(waiting_.begin(), waiting_.end(), &request);
      if (queued != waiting_.end()) waiting_.erase(queued);
      request.failed = request.interrupted = true;
      request.error = "interrupted";
      return;
    }
    // The sender still holds the pointer and may write to target, so the caller keeps waiting for
    // done and cancels only once.
    if (!request.stopAsked) {
      request.stopAsked = true;
      canceller_.cancel();
    }
  }
}

void Link::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wanted_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
    if (waiting_.empty()) return;
    std::deque<Request*> batch;
    // At least one, since a window of 0 would leave the batch empty and the loop spinning. With a
    // window of 4 and 6 waiting, 4 go now and 2 in the next round.
    const size_t most = std::max<uint32_t>(connection_.window(), 1);
    while (!waiting_.empty() && batch.size() < most) {
      batch.push_back(waiting_.front());
      waiting_.pop_front();
      batch.back()->sent = true;
    }
    // Taken with the batch, so that a stop asked for it is never missed
    // and one asked for an earlier batch never stops it.
    const uint64_t generation = canceller_.generation();
    // Unlocked during the exchange, so that callers can queue more requests or ask for a stop
    // meanwhile.
    lock.unlock();
    send(batch, generation);
    lock.lock();
    // Those flushed for another's interrupt go out again, first.
    for (auto r = batch.rbegin(); r != batch.rend(); ++r) {
      // Walking backwards keeps the order: with B and D undone and E waiting, the queue becomes B,
      // D, E.
      if ((*r)->done) continue;
      (*r)->sent = false;
      waiting_.push_front(*r);
    }
    answered_.notify_all();
  }
}

void Link::send(std::deque<Request*>& batch, uint64_t generation) {
  std::vector<bool> settled(batch.size(), false);
  auto settle = [&](size_t i, const std::string& error, bool lost) {
    settled[i] = true;
    batch[i]->failed = true;
    batch[i]->lost = lost;
    batch[i]->error = error;
  };
  auto failRest = [&](const std::string& error, bool lost) {
    // Replies already taken keep their results; only the remainder gets the error.
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!settled[i]) settle(i, error, lost);
    }
  };
  auto take = [&](size_t i, const vireo::Pipeline::Reply& reply) {
    Request& r = *batch[i];
    settled[i] = true;
    if (reply.failed) {
      r.failed = true;
      r.error = reply.error;
      return;
    }
    r.count = reply.message.count;
    // Data that could not be received in place is in the reply.
    if (r.target != nullptr && r.count != 0 && reply.message.data != r.target) {
      std::memcpy(r.target, reply.message.data, r.count);
    }
  };
  bool stopped = false;
  try {
    std::unique_lock<std::mutex> hold = hold_();
    try {
      const vireo::StopScope scope(&canceller_, generation, vireo::StopClock::time_point::max());
      vireo::Pipeline pipeline(connection_);
      std::vector<size_t> numbers;
      for (Request* r : batch) numbers.push_back(pipeline.add(r->message, r->target));
      pipeline.send();
      try {
        for (size_t i = 0; i < batch.size(); ++i) take(i, pipeline.await(numbers[i]));
      } catch (const vireo::CallStopped&) {
        // What came before the flush is kept; the rest was flushed.
        for (size_t i = 0; i < batch.size(); ++i) {
          if (!settled[i] && pipeline.answered(numbers[i])) take(i, pipeline.await(numbers[i]));
        }
        stopped = true;
      }
    } catch (const vireo::Error& error) {
      // Caught while the connection's lock is still held, so its state is read before another user
      // can change it.
      failRest(error.message(), !connection_.isConnected());
    }
  } catch (const vireo::Error& error) {  // the lock itself was refused
    failRest(error.message(), false);
  } catch (const std::bad_alloc&) {
    failRest("out of memory", false);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < batch.size(); ++i) {
    Request& r = *batch[i];
    if (!settled[i]) {
      // If A and B were flushed because A's caller asked, A ends as interrupted and B stays undone
      // for serve() to requeue.
      if (!stopped || !r.stopAsked) continue;  // sent again
      settle(i, "interrupted", false);
      r.interrupted = true;
    }
    r.done = true;
  }
}

}  // namespace wicket_mount

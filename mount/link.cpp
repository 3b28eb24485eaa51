#include "mount/link.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

#include "client/pipeline.h"
#include "client/vireo.h"

namespace wicket_mount {

void Link::run(Request& request, const std::function<bool()>& interrupted) {
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_.push_back(&request);
  while (!request.done) {
    if (sending_) {
      answered_.wait_for(lock, std::chrono::milliseconds(20));
      const auto queued = std::find(waiting_.begin(), waiting_.end(), &request);
      if (queued != waiting_.end() && interrupted()) {
        waiting_.erase(queued);
        request.failed = request.interrupted = true;
        request.error = "interrupted";
        return;
      }
      continue;
    }
    sending_ = true;
    std::deque<Request*> batch;
    const size_t most = std::max<uint32_t>(connection_.window(), 1);
    while (!waiting_.empty() && batch.size() < most) {
      batch.push_back(waiting_.front());
      waiting_.pop_front();
    }
    lock.unlock();
    send(batch);
    lock.lock();
    for (Request* sent : batch) sent->done = true;
    sending_ = false;
    answered_.notify_all();
  }
}

void Link::send(std::deque<Request*>& batch) {
  std::vector<bool> settled(batch.size(), false);
  auto failRest = [&](const std::string& error, bool lost) {
    for (size_t i = 0; i < batch.size(); ++i) {
      if (settled[i]) continue;
      batch[i]->failed = true;
      batch[i]->lost = lost;
      batch[i]->error = error;
    }
  };
  try {
    std::unique_lock<std::mutex> hold = hold_();
    try {
      vireo::Pipeline pipeline(connection_);
      std::vector<size_t> numbers;
      for (Request* r : batch) numbers.push_back(pipeline.add(r->message, r->target));
      pipeline.send();
      for (size_t i = 0; i < batch.size(); ++i) {
        Request& r = *batch[i];
        const vireo::Pipeline::Reply& reply = pipeline.await(numbers[i]);
        settled[i] = true;
        if (reply.failed) {
          r.failed = true;
          r.error = reply.error;
          continue;
        }
        r.count = reply.message.count;
        // Data that could not be received in place is in the reply.
        if (r.target != nullptr && r.count != 0 && reply.message.data != r.target) {
          std::memcpy(r.target, reply.message.data, r.count);
        }
      }
    } catch (const vireo::Error& error) {
      failRest(error.message(), !connection_.isConnected());
    }
  } catch (const vireo::Error& error) {  // the lock itself was refused
    failRest(error.message(), false);
  } catch (const std::bad_alloc&) {
    failRest("out of memory", false);
  }
}

}  // namespace wicket_mount

// Pipelining and window settings of a connection, and reads straight into
// the caller's memory.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

#include "binding/c/client_call.h"
#include "binding/c/handles.h"
#include "client/pipeline.h"
#include "client/pipelined.h"

using vireo_c::guarded;
using vireo_c::withClient;
using vireo_c::withFile;

namespace {

// The caller's room, then its buffer grown through its callback.
class CallerBuffer : public vireo::ReadBuffer {
 public:
  // A size given with a null room counts as 0, so the first reserve() of any bytes goes to the
  // callback.
  CallerBuffer(void* first, size_t firstSize, vireo_grow grow, void* context)
      : first_(static_cast<uint8_t*>(first)), firstSize_(first != nullptr ? firstSize : 0),
        grow_(grow), context_(context) {}
  // Answers the present block while it is large enough, then the first room, then the callback.
  // With a first room of 4, reserve(10) calls grow for 10 bytes and the first room is never used.
  uint8_t* reserve(size_t size) override {
    if (start_ != nullptr && size <= capacity_) return start_;
    if (start_ == nullptr && size <= firstSize_) {
      start_ = first_;
      capacity_ = firstSize_;
      return start_;
    }
    void* grown = grow_(context_, std::max(size, capacity_));
    // Thrown before start_ and capacity_ change; guarded() turns it into the failure value and
    // notes the lack of memory.
    if (grown == nullptr) throw std::bad_alloc();
    // Only the move out of the first room copies, and it copies the whole capacity because the
    // bytes filled so far are not known here. On later growth the callback must keep the old bytes
    // itself, as realloc does.
    if (start_ == first_ && capacity_ != 0) std::memcpy(grown, first_, capacity_);
    start_ = static_cast<uint8_t*>(grown);
    capacity_ = std::max(size, capacity_);
    return start_;
  }
  size_t capacity() const override { return capacity_; }

 private:
  uint8_t* first_;
  size_t firstSize_;
  vireo_grow grow_;
  void* context_;
  uint8_t* start_ = nullptr;
  size_t capacity_ = 0;
};

// A negative limit reads as 0; cast directly, -4 would become a limit near 2^64.
uint64_t limitOf(long long limit) { return static_cast<uint64_t>(std::max(limit, 0LL)); }

}  // namespace

extern "C" {

int vireo_connection_set_pipelining(vireo_connection* connection, int on) {
  if (connection == nullptr) return -1;
  std::unique_lock<std::mutex> hold = connection->shared->hold();
  connection->shared->setPipelining(on != 0);
  return 0;
}

int vireo_connection_pipelining(vireo_connection* connection) {
  if (connection == nullptr) return -1;
  std::unique_lock<std::mutex> hold = connection->shared->hold();
  return connection->shared->pipelines() ? 1 : 0;
}

int vireo_connection_set_window(vireo_connection* connection, int messages) {
  if (connection == nullptr) return -1;
  return guarded(-1, [&] {
    std::unique_lock<std::mutex> hold = connection->shared->hold();
    // Raised to 0 before the cast, since -1 would otherwise turn into 4294967295.
    connection->shared->setWindow(static_cast<uint32_t>(std::max(messages, 0)));
    return 0;
  });
}

int vireo_connection_window(vireo_connection* connection) {
  if (connection == nullptr) return -1;
  std::unique_lock<std::mutex> hold = connection->shared->hold();
  return static_cast<int>(connection->shared->window());
}

long long vireo_client_read_all_into(vireo_client* client, const char* path, long long limit,
                                     void* first, size_t first_size, vireo_grow grow,
                                     void* context) {
  if (client == nullptr || path == nullptr || grow == nullptr) return -1;
  return guarded(-1LL, [&] {
    // The callback is called with the connection's lock held, so it must not use this connection.
    CallerBuffer buffer(first, first_size, grow, context);
    return withClient(client, [&](vireo::Client& c) {
      return static_cast<long long>(
          vireo::PipelinedOps::readAll(c, path, buffer, 0, limitOf(limit)));
    });
  });
}

long long vireo_file_read_into(vireo_file* file, long long limit, void* first,
                               size_t first_size, vireo_grow grow, void* context) {
  if (file == nullptr || grow == nullptr) return -1;
  return guarded(-1LL, [&] {
    CallerBuffer buffer(first, first_size, grow, context);
    return withFile(file, [&](vireo::File& f) {
      vireo::Client& c = *file->owner->client;
      const uint64_t got =
          vireo::PipelinedOps::readOpen(c, f.handle().fid(), buffer, 0, f.tell(), limitOf(limit));
      // Moved only after the read succeeded: an exception leaves the offset alone. From offset 7
      // of a 41-byte file, a limit of 1000 gets 34 and leaves the offset at 41.
      f.seek(f.tell() + got);
      return static_cast<long long>(got);
    });
  });
}

long long vireo_file_read_once(vireo_file* file, void* buffer, size_t length) {
  if (file == nullptr || (buffer == nullptr && length > 0)) return -1;
  return guarded(-1LL, [&] {
    return withFile(file, [&](vireo::File& f) {
      vireo::Client& c = *file->owner->client;
      if (!c.connection()->isConnected()) throw vireo::NotConnectedError();
      styx::StyxMessage read;
      read.type = styx::Tread;
      read.fid = f.handle().fid();
      read.offset = f.tell();
      // The minimum is taken in size_t, before narrowing: a length of 2^32 cast first would ask
      // for 0 bytes. One request is sent, so the answer may be shorter than length.
      read.count = static_cast<uint32_t>(std::min<size_t>(length, c.maxRead()));
      vireo::Pipeline pipeline(*c.connection());
      const size_t n = pipeline.add(read, static_cast<uint8_t*>(buffer));
      const uint32_t got = pipeline.result(n).count;
      // Advances by what the reply brought, not by what was asked.
      f.seek(f.tell() + got);
      return static_cast<long long>(got);
    });
  });
}

}  // extern "C"

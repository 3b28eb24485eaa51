// Traces, captures and statistics of a connection.
#include <memory>
#include <mutex>

#include "binding/c/handles.h"
#include "binding/c/vireo_c_tap.h"

using vireo_c::guarded;

namespace {

// Owns the caller's context, so that the sink's copies share one release.
struct SinkContext {
  void* context;
  // May be null, for a context that needs no release.
  void (*release)(void*);
  ~SinkContext() {
    if (release != nullptr) release(context);
  }
};

}  // namespace

extern "C" {

int vireo_connection_trace(vireo_connection* connection, vireo_trace_sink sink, void* context,
                           void (*release)(void*)) {
  // The context is released on this failure too, so the caller has nothing to clean up whatever
  // the answer is.
  if (connection == nullptr) {
    if (release != nullptr) release(context);
    return -1;
  }
  // With a null sink nothing else takes a share, so the context is released as this function
  // returns, after the lock is let go.
  std::shared_ptr<SinkContext> owned(new SinkContext{context, release});
  return guarded(-1, [&] {
    std::unique_lock<std::mutex> hold = connection->shared->hold();
    vireo::Tap::Sink line;
    if (sink != nullptr) {
      // The share is captured by value: release runs when the last copy of the sink is gone, not
      // while a line may still be written.
      line = [sink, owned](const char* text, size_t length) { sink(owned->context, text, length); };
    }
    connection->shared->tap().setTrace(std::move(line));
    return 0;
  });
}

int vireo_connection_capture(vireo_connection* connection, const char* path) {
  if (connection == nullptr) return -1;
  return guarded(-1, [&] {
    std::unique_lock<std::mutex> hold = connection->shared->hold();
    connection->shared->tap().capture(path != nullptr ? path : "");
    return 0;
  });
}

int vireo_connection_stats(vireo_connection* connection, vireo_stats* out) {
  if (connection == nullptr || out == nullptr) return -1;
  return guarded(-1, [&] {
    std::unique_lock<std::mutex> hold = connection->shared->hold();
    // Copied under the lock before out is written, so a failure leaves the caller's struct as it
    // was.
    const vireo::TapStats s = connection->shared->tap().stats();
    *out = vireo_stats{s.requests, s.replies,      s.bytesSent, s.bytesReceived,
                       s.errors,   s.maxInFlight,  s.rttMin,    s.rttP50,
                       s.rttP90,   s.rttP99,       s.rttMax};
    return 0;
  });
}

}  // extern "C"

// Stopping a call while it waits for a reply: cancelled from another
// thread, past its deadline, or interrupted by the process's check
// (Ctrl-C). Transports ask while they wait for a reply to begin, and the
// client then flushes what it had in flight, so the server sees the call
// end and no late reply is taken for a later request's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "client/vireo.h"

namespace vireo {

using StopClock = std::chrono::steady_clock;

enum class StopReason { none, cancelled, timedOut, interrupted };

// What another thread sets to stop the call that watches it. Only a call
// in progress is stopped: a cancel with none waiting affects no later call.
class Canceller {
 public:
  void cancel() { generation_.fetch_add(1, std::memory_order_release); }
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> generation_{0};
};

// The calling thread's calls, until the scope ends, stop when canceller
// (may be null) is cancelled or at the deadline (max() for none). Scopes
// nest; the inner one holds while it lasts.
class StopScope {
 public:
  StopScope(const Canceller* canceller, StopClock::time_point deadline);
  // Stops for cancels after the canceller's generation given, which the
  // caller took when its call began.
  StopScope(const Canceller* canceller, uint64_t generation, StopClock::time_point deadline);
  ~StopScope();
  // Whether the calling thread is inside a scope.
  static bool active();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  friend StopReason stopReason();
  friend bool stoppable();
  friend class FlushScope;
  friend void checkStop();
  const Canceller* canceller_;
  uint64_t generation_;
  StopClock::time_point deadline_;
  bool held_ = false;  // a flush is under way: only its own deadline counts
  // The call was stopped once; its clean-up (clunks) runs to the end.
  bool spent_ = false;
  StopScope* outer_;
};

// Whether the process's interruption check is set, and what it says now.
bool interruptCheckSet();
bool interruptRequested();

// Why the calling thread's call should stop now (none: it goes on).
StopReason stopReason();
// Whether anything could stop the calling thread's call, so that a wait
// has to look again now and then.
bool stoppable();

// A call ended for reason; its requests were flushed.
struct CallStopped : Error {
  explicit CallStopped(StopReason why);
  CallStopped(const CallStopped& other);
  ~CallStopped();
  StopReason reason;
  // Whether one is on its way up the calling thread's stack, so that the
  // fids a stopped call made are clunked on the way (the connection lives).
  static bool unwinding();
};

// Throws CallStopped when the calling thread's call should stop.
void checkStop();

// While a flush runs, the call's own cancel and deadline no longer count
// (they are what started it) but the flush has a short deadline of its own.
class FlushScope {
 public:
  explicit FlushScope(StopClock::duration limit);
  ~FlushScope();
  FlushScope(const FlushScope&) = delete;
  FlushScope& operator=(const FlushScope&) = delete;

 private:
  StopScope scope_;
};

// How long a server may take to answer a Tflush before the connection is
// given up: a server that cannot answer that is not answering at all.
constexpr std::chrono::milliseconds FLUSHLIMIT{1000};

// Sends a Tflush for each of the count tags in flight and receives until
// every Rflush has come, dropping the replies of the flushed requests. The
// tags stay the caller's to give back. A server that does not answer in
// time, or answers otherwise, has the connection distrusted and the
// flush throws.
void flushRequests(Connection& connection, const uint16_t* tags, size_t count);

}  // namespace vireo

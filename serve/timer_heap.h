// Deadlines of many sessions, earliest first: a binary min-heap whose
// entries live in the objects they time, so scheduling, moving and
// cancelling a deadline cost O(log n) and the next one is O(1). An event
// loop sleeps until top() and never walks its sessions to find what is due.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace serve {

using Clock = std::chrono::steady_clock;

// Embedded in what it times (a session derives from it); it must be
// cancelled, or popped, before it is destroyed.
struct Timer {
  Clock::time_point deadline{};
  size_t slot = NOT_SCHEDULED;  // its index in the heap
  static constexpr size_t NOT_SCHEDULED = static_cast<size_t>(-1);
  bool scheduled() const { return slot != NOT_SCHEDULED; }
};

class TimerHeap {
 public:
  // Sets or moves the timer's deadline. False (and the timer as it was)
  // only when the heap cannot grow.
  bool schedule(Timer& timer, Clock::time_point deadline);
  // Nothing when the timer is not scheduled.
  void cancel(Timer& timer);
  // The earliest timer, or null.
  Timer* top() const { return entries_.empty() ? nullptr : entries_.front(); }
  // Takes the earliest timer out if it is due at now; null otherwise.
  Timer* popDue(Clock::time_point now);
  size_t size() const { return entries_.size(); }

 private:
  void place(size_t slot, Timer* timer);
  void siftUp(size_t slot);
  void siftDown(size_t slot);
  void removeAt(size_t slot);

  std::vector<Timer*> entries_;
};

}  // namespace serve

/*
 * Keeps pointers to timers owned elsewhere in an array-backed binary heap, earliest deadline at
 * index 0. A scheduled timer's slot must equal its index in the array, so moving or cancelling it
 * needs no search; place() writes both together. schedule() and removeAt() change one entry, then
 * sift it until no parent is later than its child.
 */
#include "serve/timer_heap.h"

#include <new>

namespace serve {

void TimerHeap::place(size_t slot, Timer* timer) {
  entries_[slot] = timer;
  timer->slot = slot;
}

void TimerHeap::siftUp(size_t slot) {
  Timer* moving = entries_[slot];
  while (slot > 0) {
    const size_t parent = (slot - 1) / 2;
    if (!(moving->deadline < entries_[parent]->deadline)) break;
    place(slot, entries_[parent]);
    slot = parent;
  }
  place(slot, moving);
}

void TimerHeap::siftDown(size_t slot) {
  Timer* moving = entries_[slot];
  const size_t count = entries_.size();
  for (;;) {
    size_t child = 2 * slot + 1;
    if (child >= count) break;
    if (child + 1 < count && entries_[child + 1]->deadline < entries_[child]->deadline) ++child;
    if (!(entries_[child]->deadline < moving->deadline)) break;
    place(slot, entries_[child]);
    slot = child;
  }
  place(slot, moving);
}

bool TimerHeap::schedule(Timer& timer, Clock::time_point deadline) {
  if (timer.scheduled()) {
    const bool sooner = deadline < timer.deadline;
    timer.deadline = deadline;
    if (sooner) {
      siftUp(timer.slot);
    } else {
      // An unchanged deadline comes here too and stays put, since no child is earlier.
      siftDown(timer.slot);
    }
    return true;
  }
  try {
    entries_.push_back(&timer);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Set only after the push succeeded, so a failed one leaves the timer untouched.
  timer.deadline = deadline;
  timer.slot = entries_.size() - 1;
  siftUp(timer.slot);
  return true;
}

void TimerHeap::removeAt(size_t slot) {
  Timer* removed = entries_[slot];
  Timer* last = entries_.back();
  entries_.pop_back();
  removed->slot = Timer::NOT_SCHEDULED;
  // The removed timer held the final slot, so there is no gap to fill.
  if (last == removed) return;
  place(slot, last);
  // The last entry may belong above or below the slot it fills.
  if (slot > 0 && last->deadline < entries_[(slot - 1) / 2]->deadline) {
    siftUp(slot);
  } else {
    siftDown(slot);
  }
}

void TimerHeap::cancel(Timer& timer) {
  if (timer.scheduled()) removeAt(timer.slot);
}

Timer* TimerHeap::popDue(Clock::time_point now) {
  Timer* first = top();
  if (first == nullptr || now < first->deadline) return nullptr;
  removeAt(0);
  return first;
}

}  // namespace serve

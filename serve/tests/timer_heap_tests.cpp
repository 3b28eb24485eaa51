// The timer heap against a plain ordered model: thousands of timers set,
// moved both ways, cancelled and popped in a random mix must come out in
// deadline order, each exactly once, with no timer lost or left behind.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "serve/timer_heap.h"

namespace {

using serve::Clock;
using serve::Timer;
using serve::TimerHeap;

TEST(TimerHeap, PopsInDeadlineOrderThroughARandomMixOfChanges) {
  constexpr size_t TIMERS = 4000;
  constexpr int OPERATIONS = 60000;
  std::mt19937 random(1234);
  std::vector<Timer> timers(TIMERS);
  std::set<std::pair<Clock::time_point, size_t>> model;  // (deadline, timer)
  std::map<size_t, Clock::time_point> due;
  TimerHeap heap;
  const Clock::time_point start{};
  Clock::time_point now = start;
  auto at = [&](int ms) { return now + std::chrono::milliseconds(ms); };

  for (int op = 0; op < OPERATIONS; ++op) {
    const size_t i = random() % TIMERS;
    switch (random() % 4) {
      case 0:
      case 1: {  // set, or move sooner or later; deadlines often tie
        const Clock::time_point deadline = at(static_cast<int>(random() % 200));
        if (due.count(i)) model.erase({due[i], i});
        ASSERT_TRUE(heap.schedule(timers[i], deadline));
        model.insert({deadline, i});
        due[i] = deadline;
        break;
      }
      case 2:  // cancel, scheduled or not
        heap.cancel(timers[i]);
        if (due.count(i)) {
          model.erase({due[i], i});
          due.erase(i);
        }
        break;
      default: {  // time passes; everything due comes out, earliest first
        now += std::chrono::milliseconds(random() % 20);
        Clock::time_point last = start;
        while (Timer* popped = heap.popDue(now)) {
          const size_t index = static_cast<size_t>(popped - timers.data());
          ASSERT_LT(index, TIMERS);
          ASSERT_TRUE(due.count(index)) << "a timer popped that was not scheduled";
          EXPECT_EQ(popped->deadline, due[index]);
          EXPECT_LE(popped->deadline, now);
          EXPECT_GE(popped->deadline, last) << "out of order";
          EXPECT_FALSE(popped->scheduled());
          last = popped->deadline;
          model.erase({due[index], index});
          due.erase(index);
        }
        ASSERT_TRUE(model.empty() || model.begin()->first > now) << "a due timer stayed in";
      }
    }
    ASSERT_EQ(heap.size(), model.size());
    if (!model.empty()) {
      ASSERT_EQ(heap.top()->deadline, model.begin()->first);
    }
    for (size_t t = 0; t < TIMERS && op % 5000 == 0; ++t) {
      ASSERT_EQ(timers[t].scheduled(), due.count(t) == 1) << "timer " << t;
    }
  }
  while (!model.empty()) {
    heap.cancel(timers[model.begin()->second]);
    model.erase(model.begin());
  }
  EXPECT_EQ(heap.size(), 0u);
  EXPECT_EQ(heap.top(), nullptr);
}

}  // namespace

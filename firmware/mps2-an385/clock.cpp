// A millisecond clock from SysTick on the processor clock.
#include "board.h"

namespace {

volatile uint32_t ticks = 0;

}  // namespace

extern "C" void sysTickHandler() { ticks = ticks + 1; }

namespace board {

void startClock() {
  SYSTICK->reload = SYSTEM_CLOCK_HZ / 1000 - 1;
  SYSTICK->current = 0;
  SYSTICK->control = 7;  // processor clock, interrupt, enabled
}

uint32_t milliseconds() { return ticks; }

}  // namespace board

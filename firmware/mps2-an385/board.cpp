// The MPS2 board with the AN385 image (Cortex-M3), as QEMU's mps2-an385
// emulates it: UART0 is the Styx line, UART1 the console, SysTick the
// millisecond clock, the CMSDK watchdog (its interrupt is the NMI) the
// watchdog. Register layouts from the CMSDK and Armv7-M references.
#include <cstdint>

#include "board.h"
#include "health.h"
#include "serial_line.h"

namespace {

constexpr uint32_t SYSTEM_CLOCK_HZ = 25000000;  // drives the core, SysTick, UARTs, watchdog
constexpr uint32_t BAUD = 115200;
constexpr uint32_t WATCHDOG_MS = 500;  // to the NMI; a second period resets outright

// CMSDK APB UART.
struct Uart {
  volatile uint32_t data;
  volatile uint32_t state;
  volatile uint32_t control;
  volatile uint32_t interrupt;  // read: status; write 1s: clear
  volatile uint32_t baudDivider;
};
constexpr uint32_t STATE_TX_FULL = 1u << 0, STATE_RX_FULL = 1u << 1, STATE_RX_OVERRUN = 1u << 3;
constexpr uint32_t CONTROL_TX = 1u << 0, CONTROL_RX = 1u << 1, CONTROL_TX_INTERRUPT = 1u << 2,
                   CONTROL_RX_INTERRUPT = 1u << 3;
constexpr uint32_t INTERRUPT_TX = 1u << 0, INTERRUPT_RX = 1u << 1;

Uart* const UART0 = reinterpret_cast<Uart*>(0x40004000);  // the Styx line
Uart* const UART1 = reinterpret_cast<Uart*>(0x40005000);  // the console
constexpr int UART0_RX_IRQ = 0, UART0_TX_IRQ = 1;

// CMSDK APB watchdog.
struct Watchdog {
  volatile uint32_t load, value, control, clear;
};
Watchdog* const WATCHDOG = reinterpret_cast<Watchdog*>(0x40008000);
volatile uint32_t* const WATCHDOG_LOCK = reinterpret_cast<volatile uint32_t*>(0x40008C00);

struct SysTick {
  volatile uint32_t control, reload, current, calibration;
};
SysTick* const SYSTICK = reinterpret_cast<SysTick*>(0xE000E010);
volatile uint32_t* const NVIC_ENABLE = reinterpret_cast<volatile uint32_t*>(0xE000E100);

volatile uint32_t ticks = 0;

void drainReceived() {
  while ((UART0->state & STATE_RX_FULL) != 0) {
    if (!line::roomToReceive()) {
      UART0->control = UART0->control & ~CONTROL_RX_INTERRUPT;
      return;
    }
    line::received(static_cast<uint8_t>(UART0->data));
  }
}

void fillTransmit() {
  uint8_t byte;
  while ((UART0->state & STATE_TX_FULL) == 0 && line::nextToSend(byte)) UART0->data = byte;
}

void uart0ReceiveHandler() {
  UART0->interrupt = INTERRUPT_RX;
  // The CMSDK UART has no framing check; an overrun is a byte lost.
  if ((UART0->state & STATE_RX_OVERRUN) != 0) {
    UART0->state = STATE_RX_OVERRUN;
    line::counters.overruns = line::counters.overruns + 1;
  }
  drainReceived();
}

// Raised as each byte leaves the one-byte buffer.
void uart0TransmitHandler() {
  UART0->interrupt = INTERRUPT_TX;
  fillTransmit();
}

void sysTickHandlerImpl() { ticks = ticks + 1; }

void unused() { health::resetFor(health::ResetCause::fault); }

}  // namespace

extern "C" void sysTickHandler() { sysTickHandlerImpl(); }
// The watchdog's first period ran out: the main loop stopped kicking it.
extern "C" void nmiHandler() { health::resetFor(health::ResetCause::watchdog); }

__attribute__((section(".vectors.interrupts"), used))
const board::Handler boardInterrupts[board::INTERRUPTS] = {
    uart0ReceiveHandler, uart0TransmitHandler, unused, unused, unused, unused, unused, unused,
    unused, unused, unused, unused, unused, unused, unused, unused,
    unused, unused, unused, unused, unused, unused, unused, unused,
    unused, unused, unused, unused, unused, unused, unused, unused,
};

namespace board {

const char* const NAME = "mps2-an385";
const bool LINE_FLOW_CONTROL = false;

void init() {
  SYSTICK->reload = SYSTEM_CLOCK_HZ / 1000 - 1;
  SYSTICK->current = 0;
  SYSTICK->control = 7;  // processor clock, interrupt, enabled
  UART1->baudDivider = SYSTEM_CLOCK_HZ / BAUD;
  UART1->control = CONTROL_TX | CONTROL_RX;
  UART0->baudDivider = SYSTEM_CLOCK_HZ / BAUD;
  UART0->control = CONTROL_TX | CONTROL_RX | CONTROL_TX_INTERRUPT | CONTROL_RX_INTERRUPT;
  NVIC_ENABLE[0] = (1u << UART0_RX_IRQ) | (1u << UART0_TX_IRQ);
  // A byte that arrived before the interrupt was on raised none.
  drainReceived();
}

uint32_t milliseconds() { return ticks; }

void consoleWrite(const char* text) {
  for (; *text != '\0'; ++text) {
    while ((UART1->state & STATE_TX_FULL) != 0) {
    }
    UART1->data = static_cast<uint8_t>(*text);
  }
}

void lineTransmit() { fillTransmit(); }

void lineResume() {
  drainReceived();
  if (line::roomToReceive()) UART0->control = UART0->control | CONTROL_RX_INTERRUPT;
}

void watchdogStart() {
  *WATCHDOG_LOCK = 0x1ACCE551u;
  WATCHDOG->load = SYSTEM_CLOCK_HZ / 1000 * WATCHDOG_MS;
  WATCHDOG->control = 3;  // interrupt, then reset
}

void watchdogKick() { WATCHDOG->clear = 1; }

uint32_t hardwareResetCause() { return 0; }

}  // namespace board

// The Stellaris LM3S6965 evaluation board (Cortex-M3), as QEMU's
// lm3s6965evb emulates it: UART0 (an Arm PL011) is the Styx line, UART1
// the console, SysTick the millisecond clock, the watchdog timer (its first
// time-out interrupts, its second resets) the watchdog. Register layouts
// from the LM3S6965 data sheet and the PL011 reference.
#include <cstdint>

#include "board.h"
#include "health.h"
#include "serial_line.h"

namespace {

// The reset clock: the PLL's 200 MHz divided by the reset SYSDIV of 16,
// as QEMU models it. A product would run the PLL at 50 MHz.
constexpr uint32_t SYSTEM_CLOCK_HZ = 12500000;
constexpr uint32_t BAUD = 115200;
constexpr uint32_t WATCHDOG_MS = 500;

// System control: clock gating of the peripherals and the reset cause.
volatile uint32_t* const RESC = reinterpret_cast<volatile uint32_t*>(0x400FE05C);
volatile uint32_t* const RCGC0 = reinterpret_cast<volatile uint32_t*>(0x400FE100);
volatile uint32_t* const RCGC1 = reinterpret_cast<volatile uint32_t*>(0x400FE104);
volatile uint32_t* const RCGC2 = reinterpret_cast<volatile uint32_t*>(0x400FE108);
constexpr uint32_t RESC_WATCHDOG = 1u << 3;
// GPIO port A: PA0/PA1 are U0RX/U0TX; port D: PD2/PD3 are U1RX/U1TX.
volatile uint32_t* const GPIOA_AFSEL = reinterpret_cast<volatile uint32_t*>(0x40004420);
volatile uint32_t* const GPIOA_DEN = reinterpret_cast<volatile uint32_t*>(0x4000451C);
volatile uint32_t* const GPIOD_AFSEL = reinterpret_cast<volatile uint32_t*>(0x40007420);
volatile uint32_t* const GPIOD_DEN = reinterpret_cast<volatile uint32_t*>(0x4000751C);

// Arm PL011 UART.
struct Uart {
  volatile uint32_t data;     // bits 8-11: framing, parity, break, overrun of this byte
  volatile uint32_t status;   // write: clear the errors
  uint32_t reserved0[4];
  volatile uint32_t flags;
  uint32_t reserved1[2];
  volatile uint32_t integerBaud, fractionalBaud, lineControl, control, fifoLevels;
  volatile uint32_t mask, rawStatus, maskedStatus, clear;
};
constexpr uint32_t DATA_FRAMING = 1u << 8, DATA_PARITY = 1u << 9, DATA_BREAK = 1u << 10,
                   DATA_OVERRUN = 1u << 11;
constexpr uint32_t FLAG_RX_EMPTY = 1u << 4, FLAG_TX_FULL = 1u << 5;
constexpr uint32_t LINE_8N1_FIFO = (3u << 5) | (1u << 4);
constexpr uint32_t CONTROL_ENABLE = (1u << 0) | (1u << 8) | (1u << 9);  // UART, TX, RX
// Receive, transmit, receive time-out (what is left below the FIFO's level).
constexpr uint32_t INTERRUPT_RX = 1u << 4, INTERRUPT_TX = 1u << 5, INTERRUPT_RX_TIMEOUT = 1u << 6;

Uart* const UART0 = reinterpret_cast<Uart*>(0x4000C000);  // the Styx line
Uart* const UART1 = reinterpret_cast<Uart*>(0x4000D000);  // the console
constexpr int UART0_IRQ = 5;
constexpr int WATCHDOG_IRQ = 18;

struct Watchdog {
  volatile uint32_t load, value, control, clear;
};
Watchdog* const WATCHDOG = reinterpret_cast<Watchdog*>(0x40000000);
volatile uint32_t* const WATCHDOG_LOCK = reinterpret_cast<volatile uint32_t*>(0x40000C00);

struct SysTick {
  volatile uint32_t control, reload, current, calibration;
};
SysTick* const SYSTICK = reinterpret_cast<SysTick*>(0xE000E010);
volatile uint32_t* const NVIC_ENABLE = reinterpret_cast<volatile uint32_t*>(0xE000E100);
volatile uint8_t* const NVIC_PRIORITY = reinterpret_cast<volatile uint8_t*>(0xE000E400);
volatile uint8_t* const SYSTICK_PRIORITY = reinterpret_cast<volatile uint8_t*>(0xE000ED23);
// The watchdog's interrupt outranks every other, so that a handler that
// hangs is caught too (the part keeps the top three bits).
constexpr uint8_t PRIORITY_WATCHDOG = 0x00, PRIORITY_OTHERS = 0x80;

volatile uint32_t ticks = 0;

void startUart(Uart* uart) {
  uart->control = 0;
  // Divisor = clock / (16 * baud), in 1/64ths.
  const uint32_t divisor64 = (SYSTEM_CLOCK_HZ * 4u + BAUD / 2) / BAUD;
  uart->integerBaud = divisor64 / 64;
  uart->fractionalBaud = divisor64 % 64;
  uart->lineControl = LINE_8N1_FIFO;
  uart->fifoLevels = 0;  // interrupt at 1/8 full either way
  uart->control = CONTROL_ENABLE;
}

void drainReceived() {
  while ((UART0->flags & FLAG_RX_EMPTY) == 0) {
    if (!line::roomToReceive()) {
      UART0->mask = UART0->mask & ~(INTERRUPT_RX | INTERRUPT_RX_TIMEOUT);
      return;
    }
    const uint32_t word = UART0->data;
    // An overrun marks the byte after those lost, which is itself good.
    if ((word & DATA_OVERRUN) != 0) line::counters.overruns = line::counters.overruns + 1;
    if ((word & (DATA_PARITY | DATA_BREAK)) != 0) line::counters.parity = line::counters.parity + 1;
    // Kept in place, damaged: a character time did pass, and the frame's
    // length stays right for the carrier.
    if ((word & DATA_FRAMING) != 0) line::counters.framing = line::counters.framing + 1;
    line::received(static_cast<uint8_t>(word));
  }
}

void fillTransmit() {
  uint8_t byte;
  while ((UART0->flags & FLAG_TX_FULL) == 0 && line::nextToSend(byte)) UART0->data = byte;
}

void uart0Handler() {
  UART0->clear = INTERRUPT_RX | INTERRUPT_TX | INTERRUPT_RX_TIMEOUT;
  drainReceived();
  fillTransmit();
}

// The watchdog's first time-out: the main loop stopped kicking it.
void watchdogHandler() { health::resetFor(health::ResetCause::watchdog); }

void unused() { health::resetFor(health::ResetCause::fault); }

}  // namespace

extern "C" void sysTickHandler() { ticks = ticks + 1; }

__attribute__((section(".vectors.interrupts"), used))
const board::Handler boardInterrupts[board::INTERRUPTS] = {
    unused, unused, unused, unused, unused, uart0Handler, unused, unused,
    unused, unused, unused, unused, unused, unused, unused, unused,
    unused, unused, watchdogHandler, unused, unused, unused, unused, unused,
    unused, unused, unused, unused, unused, unused, unused, unused,
};

namespace board {

const char* const NAME = "lm3s6965evb";
// UART0 of this part has no RTS/CTS.
const bool LINE_FLOW_CONTROL = false;

void init() {
  *RCGC0 = *RCGC0 | (1u << 3);                // the watchdog
  *RCGC1 = *RCGC1 | (1u << 0) | (1u << 1);    // UART0, UART1
  *RCGC2 = *RCGC2 | (1u << 0) | (1u << 3);    // GPIO A, D
  *GPIOA_AFSEL = *GPIOA_AFSEL | 0x3u;
  *GPIOA_DEN = *GPIOA_DEN | 0x3u;
  *GPIOD_AFSEL = *GPIOD_AFSEL | 0xCu;
  *GPIOD_DEN = *GPIOD_DEN | 0xCu;
  SYSTICK->reload = SYSTEM_CLOCK_HZ / 1000 - 1;
  SYSTICK->current = 0;
  SYSTICK->control = 7;  // processor clock, interrupt, enabled
  *SYSTICK_PRIORITY = PRIORITY_OTHERS;
  NVIC_PRIORITY[UART0_IRQ] = PRIORITY_OTHERS;
  NVIC_PRIORITY[WATCHDOG_IRQ] = PRIORITY_WATCHDOG;
  startUart(UART1);
  startUart(UART0);
  UART0->mask = INTERRUPT_RX | INTERRUPT_TX | INTERRUPT_RX_TIMEOUT;
  NVIC_ENABLE[0] = 1u << UART0_IRQ;
  drainReceived();
}

uint32_t milliseconds() { return ticks; }

void consoleWrite(const char* text) {
  for (; *text != '\0'; ++text) {
    while ((UART1->flags & FLAG_TX_FULL) != 0) {
    }
    UART1->data = static_cast<uint8_t>(*text);
  }
}

void lineTransmit() { fillTransmit(); }

void lineResume() {
  drainReceived();
  if (line::roomToReceive()) UART0->mask = UART0->mask | INTERRUPT_RX | INTERRUPT_RX_TIMEOUT;
}

void watchdogStart() {
  *WATCHDOG_LOCK = 0x1ACCE551u;
  WATCHDOG->load = SYSTEM_CLOCK_HZ / 1000 * WATCHDOG_MS;
  WATCHDOG->control = 3;  // interrupt, then reset
  NVIC_ENABLE[0] = 1u << WATCHDOG_IRQ;
}

void watchdogKick() { WATCHDOG->clear = 1; }

uint32_t hardwareResetCause() {
  const uint32_t cause = *RESC;
  *RESC = 0;
  return (cause & RESC_WATCHDOG) != 0 ? static_cast<uint32_t>(health::ResetCause::watchdog) : 0;
}

}  // namespace board

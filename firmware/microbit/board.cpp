// The BBC micro:bit (Nordic nRF51822, Cortex-M0), as QEMU's microbit
// emulates it: the one UART is the Styx line (P0.24 out, P0.25 in, to the
// interface chip's USB serial port); TIMER0 is the millisecond clock, as
// this core has no SysTick; the console is semihosting, which a debug probe
// or the emulator shows and which is skipped without one (the fault handler
// steps over its breakpoint). Register layouts from the nRF51 reference.
#include <cstdint>

#include "board.h"
#include "health.h"
#include "serial_line.h"

namespace {

template <typename T = uint32_t>
volatile T& reg(uint32_t address) {
  return *reinterpret_cast<volatile T*>(address);
}

// CLOCK and POWER.
constexpr uint32_t CLOCK = 0x40000000;
constexpr uint32_t HFCLKSTART = CLOCK + 0x000, HFCLKSTARTED = CLOCK + 0x100;
constexpr uint32_t RESETREAS = CLOCK + 0x400;
constexpr uint32_t RESETREAS_WATCHDOG = 1u << 1;

// UART0.
constexpr uint32_t UART = 0x40002000;
constexpr uint32_t STARTRX = UART + 0x000, STARTTX = UART + 0x008;
constexpr uint32_t RXDRDY = UART + 0x108, TXDRDY = UART + 0x11C, ERROR = UART + 0x124;
constexpr uint32_t UART_INTENSET = UART + 0x304, UART_INTENCLR = UART + 0x308;
constexpr uint32_t ERRORSRC = UART + 0x480, UART_ENABLE = UART + 0x500;
constexpr uint32_t PSELTXD = UART + 0x50C, PSELRXD = UART + 0x514;
constexpr uint32_t RXD = UART + 0x518, TXD = UART + 0x51C, BAUDRATE = UART + 0x524;
constexpr uint32_t CONFIG = UART + 0x56C;
constexpr uint32_t INT_RXDRDY = 1u << 2, INT_TXDRDY = 1u << 7, INT_ERROR = 1u << 9;
constexpr uint32_t ERROR_OVERRUN = 1u << 0, ERROR_PARITY = 1u << 1, ERROR_FRAMING = 1u << 2,
                   ERROR_BREAK = 1u << 3;
constexpr uint32_t BAUD_115200 = 0x01D7E000;
constexpr uint32_t PIN_TX = 24, PIN_RX = 25;
constexpr int UART_IRQ = 2;

// TIMER0, counting microseconds up to a compare that clears it each ms.
constexpr uint32_t TIMER = 0x40008000;
constexpr uint32_t TIMER_START = TIMER + 0x000, COMPARE0 = TIMER + 0x140;
constexpr uint32_t SHORTS = TIMER + 0x200, TIMER_INTENSET = TIMER + 0x304;
constexpr uint32_t MODE = TIMER + 0x504, BITMODE = TIMER + 0x508, PRESCALER = TIMER + 0x510;
constexpr uint32_t CC0 = TIMER + 0x540;
constexpr int TIMER_IRQ = 8;

// WDT, on the 32.768 kHz clock it starts itself; it cannot be stopped.
constexpr uint32_t WDT = 0x40010000;
constexpr uint32_t WDT_START = WDT + 0x000, CRV = WDT + 0x504, RREN = WDT + 0x508;
constexpr uint32_t WDT_CONFIG = WDT + 0x50C, RR0 = WDT + 0x600;
constexpr uint32_t RELOAD_KEY = 0x6E524635;
constexpr uint32_t WATCHDOG_MS = 500;

volatile uint32_t* const NVIC_ENABLE = reinterpret_cast<volatile uint32_t*>(0xE000E100);

volatile uint32_t ticks = 0;
// The UART holds one byte being sent; a TXDRDY event says it went.
volatile bool sending = false;

void drainReceived() {
  while (reg(RXDRDY) != 0) {
    if (!line::roomToReceive()) {
      // RXDRDY stays set: the next lineResume takes the byte.
      reg(UART_INTENCLR) = INT_RXDRDY;
      return;
    }
    reg(RXDRDY) = 0;  // before reading, so a byte that follows sets it again
    line::received(static_cast<uint8_t>(reg(RXD)));
  }
}

void sendNext() {
  uint8_t byte;
  sending = line::nextToSend(byte);
  if (sending) reg(TXD) = byte;
}

void uartHandler() {
  if (reg(ERROR) != 0) {
    reg(ERROR) = 0;
    const uint32_t source = reg(ERRORSRC);
    reg(ERRORSRC) = source;
    if ((source & ERROR_OVERRUN) != 0) line::counters.overruns = line::counters.overruns + 1;
    if ((source & ERROR_FRAMING) != 0) line::counters.framing = line::counters.framing + 1;
    if ((source & (ERROR_PARITY | ERROR_BREAK)) != 0) {
      line::counters.parity = line::counters.parity + 1;
    }
  }
  drainReceived();
  if (reg(TXDRDY) != 0) {
    reg(TXDRDY) = 0;
    sendNext();
  }
}

void timerHandler() {
  reg(COMPARE0) = 0;
  ticks = ticks + 1;
}

void unused() { health::resetFor(health::ResetCause::fault); }

}  // namespace

__attribute__((section(".vectors.interrupts"), used))
const board::Handler boardInterrupts[board::INTERRUPTS] = {
    unused, unused, uartHandler, unused, unused, unused, unused, unused,
    timerHandler, unused, unused, unused, unused, unused, unused, unused,
    unused, unused, unused, unused, unused, unused, unused, unused,
    unused, unused, unused, unused, unused, unused, unused, unused,
};

namespace board {

const char* const NAME = "microbit";
// The micro:bit does not wire the nRF51's RTS/CTS to its interface chip.
const bool LINE_FLOW_CONTROL = false;

void init() {
  // The crystal, for a baud rate within the UART's tolerance; bounded, so a
  // board whose crystal fails still starts, on the internal oscillator.
  reg(HFCLKSTART) = 1;
  for (uint32_t i = 0; i < 100000 && reg(HFCLKSTARTED) == 0; ++i) {
  }
  reg(MODE) = 0;
  reg(BITMODE) = 3;    // 32 bits
  reg(PRESCALER) = 4;  // 16 MHz / 2^4: microseconds
  reg(CC0) = 1000;
  reg(SHORTS) = 1;     // compare 0 clears the count
  reg(TIMER_INTENSET) = 1u << 16;
  reg(TIMER_START) = 1;

  reg(PSELTXD) = PIN_TX;
  reg(PSELRXD) = PIN_RX;
  reg(BAUDRATE) = BAUD_115200;
  reg(CONFIG) = 0;  // no parity, no flow control
  reg(UART_ENABLE) = 4;
  reg(RXDRDY) = 0;
  reg(TXDRDY) = 0;
  reg(UART_INTENSET) = INT_RXDRDY | INT_TXDRDY | INT_ERROR;
  reg(STARTRX) = 1;
  reg(STARTTX) = 1;
  NVIC_ENABLE[0] = (1u << UART_IRQ) | (1u << TIMER_IRQ);
}

uint32_t milliseconds() { return ticks; }

// Semihosting's SYS_WRITE0, a piece at a time through a terminated copy.
void consoleWrite(const char* text) {
  char piece[33];
  while (*text != '\0') {
    size_t n = 0;
    while (n < sizeof piece - 1 && text[n] != '\0') {
      piece[n] = text[n];
      ++n;
    }
    piece[n] = '\0';
    text += n;
    register uint32_t operation __asm("r0") = 0x04;
    register const char* argument __asm("r1") = piece;
    __asm volatile("bkpt 0xAB" : "+r"(operation) : "r"(argument) : "memory");
  }
}

void lineTransmit() {
  if (!sending) sendNext();
}

void lineResume() {
  drainReceived();
  if (line::roomToReceive()) reg(UART_INTENSET) = INT_RXDRDY;
}

void watchdogStart() {
  reg(CRV) = 32768 * WATCHDOG_MS / 1000;
  reg(RREN) = 1;
  reg(WDT_CONFIG) = 1;  // runs while the core sleeps
  reg(WDT_START) = 1;
}

void watchdogKick() { reg(RR0) = RELOAD_KEY; }

uint32_t hardwareResetCause() {
  const uint32_t cause = reg(RESETREAS);
  reg(RESETREAS) = cause;
  return (cause & RESETREAS_WATCHDOG) != 0 ? static_cast<uint32_t>(health::ResetCause::watchdog)
                                           : 0;
}

}  // namespace board

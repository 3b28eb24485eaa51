#include "uart.h"

namespace board {
namespace {

// A power of two, so that the free-running indices wrap with the modulo.
constexpr uint32_t RING_SIZE = 256;

struct Ring {
  uint8_t bytes[RING_SIZE];
  volatile uint32_t head = 0;  // written by the interrupt
  volatile uint32_t tail = 0;  // written by the main loop
};

Ring ring;

bool ringFull() { return ring.head - ring.tail == RING_SIZE; }

// Moves what the UART holds into the ring while there is room; false when
// the ring filled with a byte still waiting in the UART.
bool drainUart() {
  while ((UART0->state & UART_RX_FULL) != 0) {
    if (ringFull()) return false;
    ring.bytes[ring.head % RING_SIZE] = static_cast<uint8_t>(UART0->data);
    ring.head = ring.head + 1;
  }
  return true;
}

}  // namespace

void uartStart(Uart* uart, uint32_t baud) {
  uart->baudDivider = SYSTEM_CLOCK_HZ / baud;
  uart->control = UART_TX_ENABLE | UART_RX_ENABLE;
}

void uartWrite(Uart* uart, const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    while ((uart->state & UART_TX_FULL) != 0) {
    }
    uart->data = bytes[i];
  }
}

void uartWriteText(Uart* uart, const char* text) {
  size_t length = 0;
  while (text[length] != '\0') ++length;
  uartWrite(uart, reinterpret_cast<const uint8_t*>(text), length);
}

// A byte that arrived before the interrupt was on raised none: it is taken
// here, or it would hold the UART full and the line stopped for good.
void uart0ReceiveByInterrupt() {
  disableInterrupts();
  UART0->control = UART0->control | UART_RX_INTERRUPT;
  NVIC_ENABLE[UART0_RX_IRQ / 32] = 1u << (UART0_RX_IRQ % 32);
  drainUart();
  enableInterrupts();
}

size_t uart0Take(uint8_t* into, size_t capacity) {
  size_t n = 0;
  while (n < capacity && ring.tail != ring.head) {
    into[n++] = ring.bytes[ring.tail % RING_SIZE];
    ring.tail = ring.tail + 1;
  }
  // Room again: take what waited in the UART, whose arrival raised no
  // interrupt while it was switched off, and switch it back on.
  if (n > 0 && (UART0->control & UART_RX_INTERRUPT) == 0) {
    disableInterrupts();
    if (drainUart()) UART0->control = UART0->control | UART_RX_INTERRUPT;
    enableInterrupts();
  }
  return n;
}

bool uart0Waiting() { return ring.tail != ring.head; }

}  // namespace board

// Cleared before draining: a byte that lands after the last look raises
// the interrupt again instead of waiting unseen.
extern "C" void uart0ReceiveHandler() {
  board::UART0->interrupt = 0xF;
  board::UART0->state = board::UART_RX_OVERRUN;
  if (!board::drainUart()) board::UART0->control = board::UART0->control & ~board::UART_RX_INTERRUPT;
}

// The CMSDK UART driver: polled sending, and reception by interrupt into a
// ring that the main loop empties. When the ring is full the receive
// interrupt is switched off, so further bytes wait in the UART (and the
// sender is held back) instead of being lost.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board.h"

namespace board {

void uartStart(Uart* uart, uint32_t baud);
void uartWrite(Uart* uart, const uint8_t* bytes, size_t length);
void uartWriteText(Uart* uart, const char* text);

// UART0 only: switches its reception to the interrupt and the ring.
void uart0ReceiveByInterrupt();
// Moves up to capacity received bytes into into; the number moved.
size_t uart0Take(uint8_t* into, size_t capacity);
// True while received bytes wait in the ring.
bool uart0Waiting();

}  // namespace board

// The Styx line's two rings between the main loop and the UART interrupt.
// Receiving: when the ring is full the board stops taking bytes from its
// UART, which holds the sender back where RTS/CTS or the emulator does and
// otherwise overruns the UART, which the board counts. Sending: replies are
// queued and go out by interrupt, so the loop serves on meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

namespace line {

// Sizes of the rings: powers of two, so the free-running indices wrap.
constexpr uint32_t RECEIVE_RING = 256;
constexpr uint32_t SEND_RING = 256;

struct Counters {
  volatile uint32_t overruns = 0;  // bytes the UART lost before they were read
  volatile uint32_t framing = 0;   // bytes received with a framing error
  volatile uint32_t parity = 0;    // with a parity error or a break
};
extern Counters counters;

// For the board's interrupt handler.
bool roomToReceive();
void received(uint8_t byte);
// The next byte to send, false when the ring is empty.
bool nextToSend(uint8_t& byte);

// For the main loop. Moves up to capacity received bytes into into; the
// number moved.
size_t take(uint8_t* into, size_t capacity);
bool waiting();
// Queues length bytes, sleeping only while the send ring is full.
void send(const uint8_t* bytes, size_t length);
// True once every queued byte has been handed to the UART.
bool sent();

}  // namespace line

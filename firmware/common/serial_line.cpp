#include "serial_line.h"

#include "board.h"

namespace line {
namespace {

template <uint32_t SIZE>
struct Ring {
  static_assert((SIZE & (SIZE - 1)) == 0, "ring sizes are powers of two");
  uint8_t bytes[SIZE];
  volatile uint32_t head = 0;  // written by the producer
  volatile uint32_t tail = 0;  // written by the consumer
  bool full() const { return head - tail == SIZE; }
  bool empty() const { return head == tail; }
};

Ring<RECEIVE_RING> incoming;
Ring<SEND_RING> outgoing;
// Set by the interrupt when it left bytes in the UART for want of room.
volatile bool receiveHeld = false;

}  // namespace

Counters counters;

bool roomToReceive() {
  if (!incoming.full()) return true;
  receiveHeld = true;
  return false;
}

void received(uint8_t byte) {
  incoming.bytes[incoming.head % RECEIVE_RING] = byte;
  incoming.head = incoming.head + 1;
}

bool nextToSend(uint8_t& byte) {
  if (outgoing.empty()) return false;
  byte = outgoing.bytes[outgoing.tail % SEND_RING];
  outgoing.tail = outgoing.tail + 1;
  return true;
}

size_t take(uint8_t* into, size_t capacity) {
  size_t n = 0;
  while (n < capacity && !incoming.empty()) {
    into[n++] = incoming.bytes[incoming.tail % RECEIVE_RING];
    incoming.tail = incoming.tail + 1;
  }
  if (n > 0 && receiveHeld) {
    board::disableInterrupts();
    receiveHeld = false;
    board::lineResume();
    board::enableInterrupts();
  }
  return n;
}

bool waiting() { return !incoming.empty(); }

void send(const uint8_t* bytes, size_t length) {
  size_t i = 0;
  while (i < length) {
    // Sleeps until the interrupt has made room: masked, so that an
    // interrupt between the look and the wait still ends the wait.
    board::disableInterrupts();
    if (outgoing.full()) {
      board::waitForInterrupt();
      board::enableInterrupts();
      continue;
    }
    while (i < length && !outgoing.full()) {
      outgoing.bytes[outgoing.head % SEND_RING] = bytes[i++];
      outgoing.head = outgoing.head + 1;
    }
    board::lineTransmit();
    board::enableInterrupts();
  }
}

bool sent() { return outgoing.empty(); }

}  // namespace line

// The seam between the firmware and a board: what each board directory
// implements (its board.cpp), and what the common code offers back to the
// board's interrupt handlers. Everything else (start-up, the serial line's
// rings, the reset record, orlop's platform) is shared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace board {

// The board's name, as QEMU names the machine.
extern const char* const NAME;

// Clocks, pins, the millisecond clock, the Styx line's UART (receiving by
// interrupt into the line's ring, sending from it) and the console. Called
// once, from start-up, with interrupts masked.
void init();

// Milliseconds since reset; wraps after 49 days.
uint32_t milliseconds();

// Diagnostic text, polled: never on the request path.
void consoleWrite(const char* text);

// Called with interrupts masked whenever the line's send ring gains bytes:
// starts sending if the UART is idle. The UART's interrupt sends the rest.
void lineTransmit();
// Called with interrupts masked once the receive ring has room again after
// it filled: takes what waited in the UART and lets it interrupt again.
void lineResume();
// True when the line's UART holds the sender back by RTS/CTS, so a full
// receive ring loses nothing; without it the host must bound what it sends.
extern const bool LINE_FLOW_CONTROL;

// Starts the watchdog (where the board has one); the main loop kicks it.
void watchdogStart();
void watchdogKick();

// A cause the hardware itself recorded for the last reset (the watchdog's,
// say), or 0 when it records none; the firmware's own record comes first.
uint32_t hardwareResetCause();

// Asks the core for a system reset; does not return.
[[noreturn]] void systemReset();

inline void disableInterrupts() { __asm volatile("cpsid i" ::: "memory"); }
inline void enableInterrupts() { __asm volatile("cpsie i" ::: "memory"); }
inline void waitForInterrupt() { __asm volatile("wfi"); }

using Handler = void (*)();
// The board's interrupt vectors, from the first external interrupt on.
constexpr size_t INTERRUPTS = 32;

}  // namespace board

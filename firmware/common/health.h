// Why the board last reset, kept in RAM that start-up leaves alone, and the
// stack's guard: an MPU region below the stack where the core has an MPU,
// otherwise painted words the main loop checks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace health {

enum class ResetCause : uint32_t {
  none = 0,  // power on, the reset pin or the debugger: nothing recorded
  fault,
  watchdog,
  stackOverflow,
  outOfMemory,
};

const char* causeName(ResetCause cause);

// The cause recorded before the last reset (or the hardware's own), read
// once at start-up; the record is then cleared for the next one.
void readResetCause();
ResetCause lastResetCause();

// Records why and resets the board.
[[noreturn]] void resetFor(ResetCause cause);

// Guards the bottom of the stack; true when an MPU region does it.
bool guardStack();
// True when a fault taken with this stack pointer came from the stack
// running into its guard.
bool inStackGuard(uint32_t sp);
// Resets for a stack overflow when the painted guard was overwritten.
void checkStack();
// Bytes of stack used at the deepest since reset.
size_t stackHighWater();
size_t stackSize();

}  // namespace health

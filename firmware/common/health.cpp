#include "health.h"

#include "board.h"

extern "C" {
extern uint32_t __stack_top[], __stack_limit[];
}

namespace health {
namespace {

// A record survives a reset only if it carries this mark, so that the
// random contents of RAM at power on read as nothing recorded.
constexpr uint32_t RECORD_MARK = 0x0B5E55EDu;

struct Record {
  uint32_t mark;
  ResetCause cause;
};

__attribute__((section(".noinit"))) Record record;
ResetCause last = ResetCause::none;

// Painted over the stack at reset (start-up does it) so that its deepest
// use can be read, and kept by the guard words at its bottom.
constexpr uint32_t STACK_PAINT = 0x5AC5A5C5u;
constexpr size_t GUARD_WORDS = 8;  // 32 bytes: the MPU's smallest region

// The Armv7-M MPU.
struct Mpu {
  volatile uint32_t type, control, number, base, attributes;
};
Mpu* const MPU = reinterpret_cast<Mpu*>(0xE000ED90);
inline volatile uint32_t* const CPUID = reinterpret_cast<volatile uint32_t*>(0xE000ED00);

}  // namespace

const char* causeName(ResetCause cause) {
  switch (cause) {
    case ResetCause::none: return "none";
    case ResetCause::fault: return "fault";
    case ResetCause::watchdog: return "watchdog";
    case ResetCause::stackOverflow: return "stack overflow";
    case ResetCause::outOfMemory: return "out of memory";
  }
  return "unknown";
}

void readResetCause() {
  if (record.mark == RECORD_MARK) {
    last = record.cause;
  } else {
    last = static_cast<ResetCause>(board::hardwareResetCause());
  }
  record.mark = 0;
}

ResetCause lastResetCause() { return last; }

void resetFor(ResetCause cause) {
  record.cause = cause;
  record.mark = RECORD_MARK;
  board::systemReset();
}

bool guardStack() {
  // Armv6-M (PARTNO 0xC2x) has no MPU at this address, and reading it
  // would fault; Armv7-M says in TYPE how many regions it has.
  const bool v7m = ((*CPUID >> 4) & 0xFF0u) == 0xC20u && ((*CPUID >> 4) & 0xFu) >= 3;
  if (!v7m || ((MPU->type >> 8) & 0xFFu) == 0) return false;
  // Region 0: no access, never execute, 32 bytes (SIZE 4) at the stack's
  // bottom. The default map stays for the rest; a fault taken with the
  // stack in the guard escalates to the hard fault handler, which runs
  // with the MPU off and so can still record the overflow.
  MPU->number = 0;
  MPU->base = reinterpret_cast<uint32_t>(__stack_limit);
  MPU->attributes = (1u << 28) | (4u << 1) | 1u;
  MPU->control = (1u << 2) | 1u;  // PRIVDEFENA, ENABLE
  __asm volatile("dsb\n isb" ::: "memory");
  return true;
}

bool inStackGuard(uint32_t sp) {
  // Within a few words of the guard counts: the fault's own frame of eight
  // words was pushed below the point where the stack ran out.
  return sp < reinterpret_cast<uint32_t>(__stack_limit + GUARD_WORDS + 16) &&
         sp >= reinterpret_cast<uint32_t>(__stack_limit) - 64;
}

void checkStack() {
  for (size_t i = 0; i < GUARD_WORDS; ++i) {
    if (__stack_limit[i] != STACK_PAINT) resetFor(ResetCause::stackOverflow);
  }
}

size_t stackHighWater() {
  // The guard words are not looked at: the MPU may forbid them.
  const uint32_t* p = __stack_limit + GUARD_WORDS;
  while (p < __stack_top && *p == STACK_PAINT) ++p;
  return static_cast<size_t>(__stack_top - p) * sizeof(uint32_t);
}

size_t stackSize() { return static_cast<size_t>(__stack_top - __stack_limit) * sizeof(uint32_t); }

}  // namespace health

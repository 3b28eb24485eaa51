// Reset and exception entry for the Cortex-M: the vector table, the start-up
// that readies RAM for C++ and calls the application, and the few handlers the image
// needs. Written for the linker script beside it.
#include <cstdint>
#include <cstring>

#include "board.h"

extern "C" {
// From the linker script.
extern uint32_t __stack_top[], __stack_limit[];
extern uint32_t __data_load[], __data_start[], __data_end[];
extern uint32_t __bss_start[], __bss_end[];
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();
extern uint32_t __tls_base[];
// picolibc keeps errno per thread; newlib has no thread pointer to set.
void _set_tls(void* tls) __attribute__((weak));

// The image's own entry: C++ does not let start-up code call main.
void application();
void resetHandler();
void faultHandler();
void sysTickHandler();
void uart0ReceiveHandler();
}

// Painted over the unused stack at reset, so that its high-water mark can
// be read later (see stackHighWater).
constexpr uint32_t STACK_PAINT = 0x5AC5A5C5u;

namespace {

using Handler = void (*)();

struct VectorTable {
  uint32_t* initialStack;
  Handler exceptions[15];  // reset to SysTick
  Handler interrupts[32];
};

void unusedInterrupt() { board::reset(); }

}  // namespace

__attribute__((section(".vectors"), used)) const VectorTable vectorTable = {
    __stack_top,
    {
        resetHandler,   // reset
        faultHandler,   // NMI
        faultHandler,   // hard fault
        faultHandler,   // memory management
        faultHandler,   // bus fault
        faultHandler,   // usage fault
        nullptr, nullptr, nullptr, nullptr,
        unusedInterrupt,  // SVCall
        unusedInterrupt,  // debug monitor
        nullptr,
        unusedInterrupt,  // PendSV
        sysTickHandler,
    },
    {uart0ReceiveHandler, unusedInterrupt, unusedInterrupt, unusedInterrupt, unusedInterrupt,
     unusedInterrupt, unusedInterrupt, unusedInterrupt, unusedInterrupt, unusedInterrupt,
     unusedInterrupt, unusedInterrupt, unusedInterrupt, unusedInterrupt, unusedInterrupt,
     unusedInterrupt, unusedInterrupt, unusedInterrupt, unusedInterrupt, unusedInterrupt,
     unusedInterrupt, unusedInterrupt, unusedInterrupt, unusedInterrupt, unusedInterrupt,
     unusedInterrupt, unusedInterrupt, unusedInterrupt, unusedInterrupt, unusedInterrupt,
     unusedInterrupt, unusedInterrupt},
};

extern "C" void resetHandler() {
  // The stack below the one this function runs on is free to paint.
  uint32_t* here;
  __asm volatile("mov %0, sp" : "=r"(here));
  for (uint32_t* p = __stack_limit; p < here - 16; ++p) *p = STACK_PAINT;
  const size_t dataBytes = static_cast<size_t>(__data_end - __data_start) * sizeof(uint32_t);
  std::memcpy(__data_start, __data_load, dataBytes);
  const size_t bssBytes = static_cast<size_t>(__bss_end - __bss_start) * sizeof(uint32_t);
  std::memset(__bss_start, 0, bssBytes);
  if (_set_tls != nullptr) _set_tls(__tls_base);
  for (auto* init = __init_array_start; init < __init_array_end; ++init) (*init)();
  application();
  board::reset();
}

// A fault leaves nothing to trust: start again, so the host sees a reset
// (a request that goes unanswered) rather than a device that hangs.
extern "C" void faultHandler() { board::reset(); }

namespace board {

[[noreturn]] void reset() {
  __asm volatile("dsb" ::: "memory");
  *AIRCR = 0x05FA0004u;  // VECTKEY and SYSRESETREQ
  __asm volatile("dsb" ::: "memory");
  for (;;) {
  }
}

// Bytes of stack that have ever been used since reset.
size_t stackHighWater() {
  const uint32_t* p = __stack_limit;
  while (p < __stack_top && *p == STACK_PAINT) ++p;
  return static_cast<size_t>(__stack_top - p) * sizeof(uint32_t);
}

}  // namespace board

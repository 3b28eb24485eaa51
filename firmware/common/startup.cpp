// Reset and exception entry for the Cortex-M: the vector table (the board
// gives its interrupts), the start-up that readies RAM for C++ and calls
// the application, and the fault handler that records why it resets.
#include <cstdint>
#include <cstring>

#include "board.h"
#include "health.h"

extern "C" {
// From the linker script.
extern uint32_t __stack_top[], __stack_limit[];
extern uint32_t __data_load[], __data_start[], __data_end[];
extern uint32_t __bss_start[], __bss_end[];
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();
extern uint32_t __tls_base[];
extern const uint8_t __text_start[], __text_end[];
// picolibc keeps errno per thread; newlib has no thread pointer to set.
void _set_tls(void* tls) __attribute__((weak));

// The image's own entry: C++ does not let start-up code call main.
void application();
void resetHandler();
void faultHandler();
void faultWithFrame(uint32_t* frame);
// Boards that use these define them.
void nmiHandler();
void sysTickHandler();
void unexpectedException();
}

constexpr uint32_t STACK_PAINT = 0x5AC5A5C5u;

namespace {

struct CoreVectors {
  uint32_t* initialStack;
  board::Handler exceptions[15];  // reset to SysTick
};

}  // namespace

// The board's interrupts follow in .vectors.interrupts.
__attribute__((section(".vectors"), used)) const CoreVectors coreVectors = {
    __stack_top,
    {
        resetHandler,
        nmiHandler,
        faultHandler,  // hard fault
        faultHandler,  // memory management
        faultHandler,  // bus fault
        faultHandler,  // usage fault
        nullptr, nullptr, nullptr, nullptr,
        unexpectedException,  // SVCall
        unexpectedException,  // debug monitor
        nullptr,
        unexpectedException,  // PendSV
        sysTickHandler,
    },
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
  health::readResetCause();
  application();
  board::systemReset();
}

// The fault handler finds the frame the core pushed (the main stack is the
// only one) and goes on in C; a return from there is the exception's return.
extern "C" __attribute__((naked)) void faultHandler() {
  __asm volatile(
      "mov r0, sp\n"
      "b faultWithFrame\n");
}

// A semihosting call (bkpt 0xAB) with no debugger to take it faults: it is
// stepped over, so a console on semihosting costs nothing on a bare board.
// Any other fault leaves nothing to trust: record it and start again, so
// the host sees a reset (a request that goes unanswered) rather than a
// device that hangs. A stack that ran into its guard is told apart by where
// it ended.
extern "C" void faultWithFrame(uint32_t* frame) {
  const uint32_t pc = frame[6];
  if (pc >= reinterpret_cast<uint32_t>(__text_start) && pc + 2 <= reinterpret_cast<uint32_t>(__text_end) &&
      *reinterpret_cast<const uint16_t*>(pc) == 0xBEABu) {
    frame[6] = pc + 2;
    return;
  }
  health::resetFor(health::inStackGuard(reinterpret_cast<uint32_t>(frame))
                       ? health::ResetCause::stackOverflow
                       : health::ResetCause::fault);
}

extern "C" void unexpectedException() { health::resetFor(health::ResetCause::fault); }
extern "C" __attribute__((weak)) void nmiHandler() { unexpectedException(); }
extern "C" __attribute__((weak)) void sysTickHandler() { unexpectedException(); }

namespace board {

void systemReset() {
  volatile uint32_t* const aircr = reinterpret_cast<volatile uint32_t*>(0xE000ED0C);
  __asm volatile("dsb" ::: "memory");
  *aircr = 0x05FA0004u;  // VECTKEY and SYSRESETREQ
  __asm volatile("dsb" ::: "memory");
  for (;;) {
  }
}

}  // namespace board

// The MPS2 board with the AN385 image (Cortex-M3), as QEMU's mps2-an385
// emulates it; register layouts from the CMSDK and Armv7-M references.
#pragma once

#include <cstddef>
#include <cstdint>

namespace board {

// CMSDK APB UART.
struct Uart {
  volatile uint32_t data;       // write: send a byte; read: the byte received
  volatile uint32_t state;      // TX full, RX full, TX overrun, RX overrun
  volatile uint32_t control;    // TX/RX enable, their interrupt enables
  volatile uint32_t interrupt;  // read: status; write 1s: clear
  volatile uint32_t baudDivider;
};

constexpr uint32_t UART_TX_FULL = 1u << 0;
constexpr uint32_t UART_RX_FULL = 1u << 1;
constexpr uint32_t UART_RX_OVERRUN = 1u << 3;
constexpr uint32_t UART_TX_ENABLE = 1u << 0;
constexpr uint32_t UART_RX_ENABLE = 1u << 1;
constexpr uint32_t UART_RX_INTERRUPT = 1u << 3;

inline Uart* const UART0 = reinterpret_cast<Uart*>(0x40004000);  // the Styx line
inline Uart* const UART1 = reinterpret_cast<Uart*>(0x40005000);  // the console
constexpr int UART0_RX_IRQ = 0;

// The FPGA's system clock, which drives the CPU, SysTick and the UARTs.
constexpr uint32_t SYSTEM_CLOCK_HZ = 25000000;

// System control space.
struct SysTick {
  volatile uint32_t control, reload, current, calibration;
};
inline SysTick* const SYSTICK = reinterpret_cast<SysTick*>(0xE000E010);
inline volatile uint32_t* const NVIC_ENABLE = reinterpret_cast<volatile uint32_t*>(0xE000E100);
inline volatile uint32_t* const AIRCR = reinterpret_cast<volatile uint32_t*>(0xE000ED0C);

inline void disableInterrupts() { __asm volatile("cpsid i" ::: "memory"); }
inline void enableInterrupts() { __asm volatile("cpsie i" ::: "memory"); }
inline void waitForInterrupt() { __asm volatile("wfi"); }

// Milliseconds since reset, from SysTick; wraps after 49 days.
uint32_t milliseconds();
void startClock();

// Bytes of stack used at the deepest since reset.
size_t stackHighWater();

// Asks the core for a system reset; does not return.
[[noreturn]] void reset();

}  // namespace board

// What newlib needs from the board. Its heap serves only its floating-point
// conversions (the rest of the image allocates from orlop's pool): a fixed
// region from the linker script, handed out by _sbrk and never given back.
// Its failed assertions reset the board as a fault, which keeps the stdio behind its
// default handler out of the image.
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "heap.h"

#include "health.h"

extern "C" {
extern uint8_t __heap_start[], __heap_end[];
void* _sbrk(ptrdiff_t increment);
void __assert_func(const char* file, int line, const char* function, const char* expression);
}

namespace {

uint8_t* heapTop = __heap_start;

}  // namespace

extern "C" void* _sbrk(ptrdiff_t increment) {
  if (increment < 0 || increment > __heap_end - heapTop) {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
  }
  uint8_t* previous = heapTop;
  heapTop += increment;
  return previous;
}

extern "C" void __assert_func(const char*, int, const char*, const char*) {
  health::resetFor(health::ResetCause::fault);
}

namespace board {

size_t heapUsed() { return static_cast<size_t>(heapTop - __heap_start); }
size_t heapSize() { return static_cast<size_t>(__heap_end - __heap_start); }

}  // namespace board

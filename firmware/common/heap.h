#pragma once

#include <cstddef>

namespace board {

// Bytes of the C library's heap taken so far (it never shrinks), of its size.
size_t heapUsed();
size_t heapSize();

}  // namespace board

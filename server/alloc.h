// Allocation seam of the server: every record, block and buffer the library
// makes comes from here, zero-filled, and goes back through releaseMemory.
// Tests swap the allocator to exercise the out-of-memory paths.
#pragma once

#include <cstddef>

namespace orlop {

using Allocator = void* (*)(size_t size);

// Zero-filled block of size bytes, or null.
void* allocZeroed(size_t size);
void releaseMemory(void* block);

// Replaces the allocator (null restores the default). Returns the previous
// one. The replacement must return zero-filled memory that std::free takes.
Allocator setAllocator(Allocator allocator);

}  // namespace orlop

// Allocation seam of the server: every record, block and buffer the library
// makes comes from here, zero-filled, and goes back through releaseMemory.
// A hosted build takes them from the heap; a firmware can give the library
// a fixed pool instead (and build without the heap, ORLOP_HEAP=OFF). Tests
// swap the allocator to exercise the out-of-memory paths.
#pragma once

#include <cstddef>

namespace orlop {

using Allocator = void* (*)(size_t size);

// Zero-filled block of size bytes, or null.
void* allocZeroed(size_t size);
void releaseMemory(void* block);

// Replaces the allocation function only (null restores the default: the
// pool when one is in use, else the heap). Its blocks are released as the
// default's are, so it must hand out blocks of that same kind. Returns the
// previous one.
Allocator setAllocator(Allocator allocator);

// From now on every block comes from the size bytes at area (any
// alignment), and goes back to it. Give it before anything is allocated:
// blocks from before must not be released afterwards. A null area returns
// to the heap (or to no memory at all without one).
void useMemoryPool(void* area, size_t size);

struct PoolUsage {
  size_t size;   // bytes usable for blocks and their headers
  size_t inUse;  // bytes of the blocks handed out, headers included
  size_t peak;   // the most inUse has been since useMemoryPool
};
PoolUsage memoryPoolUsage();

}  // namespace orlop

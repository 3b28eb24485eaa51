/*
 * Sends allocations through one replaceable function pointer, while releases follow poolInUse
 * alone. useMemoryPool() switches both sides together; setAllocator() changes only the allocating
 * side.
 */
#include "server/alloc.h"

#include "server/pool.h"

#if ORLOP_HEAP
#include <cstdlib>
#endif

namespace orlop {
namespace {

#if ORLOP_HEAP
void* heapAllocate(size_t size) { return std::calloc(1, size); }
void heapRelease(void* block) { std::free(block); }
#else
void* heapAllocate(size_t) { return nullptr; }
void heapRelease(void*) {}
#endif

MemoryPool pool;
bool poolInUse = false;

void* poolAllocate(size_t size) { return pool.allocate(size); }

Allocator defaultAllocator() { return poolInUse ? poolAllocate : heapAllocate; }

Allocator currentAllocator = heapAllocate;

}  // namespace

// Asking for 1 byte instead of 0 keeps null meaning failure, as calloc may return null for an
// empty request.
void* allocZeroed(size_t size) { return currentAllocator(size == 0 ? 1 : size); }

void releaseMemory(void* block) {
  if (block == nullptr) return;
  if (poolInUse) {
    pool.release(block);
  } else {
    heapRelease(block);
  }
}

Allocator setAllocator(Allocator allocator) {
  Allocator previous = currentAllocator;
  currentAllocator = allocator != nullptr ? allocator : defaultAllocator();
  return previous;
}

void useMemoryPool(void* area, size_t size) {
  poolInUse = area != nullptr;
  pool.reset(area, poolInUse ? size : 0);
  // This also discards an allocator set through setAllocator(), whose blocks may not match the new
  // release path.
  currentAllocator = defaultAllocator();
}

PoolUsage memoryPoolUsage() { return {pool.capacity(), pool.inUse(), pool.peak()}; }

}  // namespace orlop

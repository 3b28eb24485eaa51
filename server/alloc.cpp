#include "server/alloc.h"

#include <cstdlib>

namespace orlop {
namespace {

void* defaultAllocator(size_t size) { return std::calloc(1, size); }

Allocator currentAllocator = defaultAllocator;

}  // namespace

void* allocZeroed(size_t size) { return currentAllocator(size == 0 ? 1 : size); }

void releaseMemory(void* block) { std::free(block); }

Allocator setAllocator(Allocator allocator) {
  Allocator previous = currentAllocator;
  currentAllocator = allocator != nullptr ? allocator : defaultAllocator;
  return previous;
}

}  // namespace orlop

/*
 * Hands out zero-filled blocks from one fixed area, tiled end to end by blocks whose headers hold
 * their sizes. Adding a block's size to its offset gives the next header, and every walk goes that
 * way, so the sizes must add up to capacity() exactly. allocate splits blocks and release joins
 * free ones, both keeping that sum. Until reset accepts an area, allocate returns null.
 */
#include "server/pool.h"

#include <cstring>

namespace orlop {

void MemoryPool::reset(void* area, size_t size) {
  begin_ = end_ = nullptr;
  inUse_ = peak_ = 0;
  if (area == nullptr) return;
  const auto start = reinterpret_cast<uintptr_t>(area);
  const uintptr_t aligned = (start + ALIGN - 1) / ALIGN * ALIGN;
  if (size < aligned - start + HEADER + ALIGN) return;
  // With ALIGN and HEADER both 16, 100 bytes at 0x1008 lose 8 to alignment and leave 80 usable.
  const size_t usable = (size - (aligned - start)) / ALIGN * ALIGN;
  begin_ = reinterpret_cast<uint8_t*>(aligned);
  end_ = begin_ + usable;
  *at(0) = {usable, 0};
}

void* MemoryPool::allocate(size_t size) {
  // The capacity test also keeps the rounding below from overflowing.
  if (begin_ == nullptr || size > capacity()) return nullptr;
  const size_t need = HEADER + (size + ALIGN - 1) / ALIGN * ALIGN;
  for (size_t offset = 0; offset < capacity(); offset += at(offset)->size) {
    Header* h = at(offset);
    if (h->used != 0 || h->size < need) continue;
    // Split when the rest can still hold a header and one aligned unit.
    if (h->size - need >= HEADER + ALIGN) {
      *at(offset + need) = {h->size - need, 0};
      // Shrunk last, since the rest's size is taken from the old value.
      h->size = need;
    }
    h->used = 1;
    inUse_ += h->size;
    if (inUse_ > peak_) peak_ = inUse_;
    uint8_t* payload = begin_ + offset + HEADER;
    std::memset(payload, 0, h->size - HEADER);
    return payload;
  }
  return nullptr;
}

void MemoryPool::release(void* block) {
  auto* p = static_cast<uint8_t*>(block);
  if (p == nullptr || p < begin_ + HEADER || p >= end_) return;
  // Only a block the walk reaches is one this pool handed out.
  for (size_t offset = 0; offset < capacity(); offset += at(offset)->size) {
    if (begin_ + offset + HEADER != p) continue;
    Header* h = at(offset);
    if (h->used == 0) return;
    h->used = 0;
    inUse_ -= h->size;
    mergeFreeNeighbours();
    return;
  }
}

void MemoryPool::mergeFreeNeighbours() {
  for (size_t offset = 0; offset < capacity(); offset += at(offset)->size) {
    Header* h = at(offset);
    if (h->used != 0) continue;
    while (offset + h->size < capacity() && at(offset + h->size)->used == 0) {
      h->size += at(offset + h->size)->size;
    }
  }
}

}  // namespace orlop

// A fixed pool of memory handed out in zero-filled blocks: first fit over a
// run of blocks that tile the area, each behind a small header; freed
// neighbours are merged, so the pool does not crumble into small pieces.
// Not locked: it serves one thread, as a firmware does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orlop {

class MemoryPool {
 public:
  // Takes size bytes at area; what does not fit the alignment is left out.
  void reset(void* area, size_t size);
  void* allocate(size_t size);
  // Ignores blocks that are not the pool's or not handed out.
  void release(void* block);

  size_t capacity() const { return static_cast<size_t>(end_ - begin_); }
  size_t inUse() const { return inUse_; }
  size_t peak() const { return peak_; }

 private:
  struct Header {
    size_t size;  // of the whole block, header included
    size_t used;
  };
  static constexpr size_t ALIGN = alignof(max_align_t);
  static constexpr size_t HEADER = (sizeof(Header) + ALIGN - 1) / ALIGN * ALIGN;

  Header* at(size_t offset) const { return reinterpret_cast<Header*>(begin_ + offset); }
  void mergeFreeNeighbours();

  uint8_t* begin_ = nullptr;
  uint8_t* end_ = nullptr;
  size_t inUse_ = 0;
  size_t peak_ = 0;
};

}  // namespace orlop

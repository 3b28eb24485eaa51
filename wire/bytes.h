// Little-endian field access shared by the message and directory entry codecs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wire/styx.h"

namespace styx {
namespace wirebytes {

constexpr size_t MAXTEXT = 0xFFFF;

inline uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t get64(const uint8_t* p) {
  return static_cast<uint64_t>(get32(p)) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}

inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Length of a zero-terminated text, or MAXTEXT + 1 when it is longer than a
// wire text can be; stops scanning there so a huge text costs little.
inline size_t textLength(const char* s) {
  if (s == nullptr) return 0;
  size_t n = 0;
  while (n <= MAXTEXT && s[n] != '\0') ++n;
  return n;
}

// Sequential writer that refuses to pass the end of its buffer. Every put
// after the first refusal is dropped, so callers check ok once at the end.
class Writer {
 public:
  Writer(uint8_t* buf, size_t capacity) : start_(buf), pos_(0), capacity_(capacity) {}

  void u8(uint8_t v) {
    if (room(1)) start_[pos_++] = v;
  }
  void u16(uint16_t v) {
    if (room(2)) { put16(start_ + pos_, v); pos_ += 2; }
  }
  void u32(uint32_t v) {
    if (room(4)) { put32(start_ + pos_, v); pos_ += 4; }
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
  }
  void qid(const Qid& q) {
    u8(q.type);
    u32(q.version);
    u64(q.path);
  }
  void raw(const void* p, size_t n) {
    if (n == 0) return;
    if (p == nullptr) { ok_ = false; return; }
    if (room(n)) { std::memcpy(start_ + pos_, p, n); pos_ += n; }
  }
  void text(const char* s) {
    size_t n = textLength(s);
    if (n > MAXTEXT) { ok_ = false; return; }
    u16(static_cast<uint16_t>(n));
    raw(s, n);
  }

  bool ok() const { return ok_; }
  size_t written() const { return pos_; }

 private:
  bool room(size_t n) {
    if (!ok_ || capacity_ - pos_ < n) { ok_ = false; return false; }
    return true;
  }

  uint8_t* start_;
  size_t pos_;
  size_t capacity_;
  bool ok_ = true;
};

}  // namespace wirebytes
}  // namespace styx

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

constexpr uint32_t QIDSIZE = 13;

// Sequential reader over bytes it never changes. Every read is checked
// against limit first; after the first failure all reads yield 0.
class Cursor {
 public:
  Cursor(const uint8_t* bytes, size_t limit) : bytes_(bytes), limit_(limit) {}

  bool need(size_t n) {
    if (!ok_ || limit_ - pos_ < n) ok_ = false;
    return ok_;
  }
  uint8_t u8() {
    if (!need(1)) return 0;
    return bytes_[pos_++];
  }
  uint16_t u16() {
    if (!need(2)) return 0;
    uint16_t v = get16(bytes_ + pos_);
    pos_ += 2;
    return v;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = get32(bytes_ + pos_);
    pos_ += 4;
    return v;
  }
  uint64_t u64() {
    if (!need(8)) return 0;
    uint64_t v = get64(bytes_ + pos_);
    pos_ += 8;
    return v;
  }
  Qid qid() {
    Qid q;
    if (!need(QIDSIZE)) return q;
    q.type = u8();
    q.version = u32();
    q.path = u64();
    return q;
  }
  // Points at n bytes in place; n is compared, never added, so a huge count
  // cannot wrap past the check.
  const uint8_t* raw(uint32_t n) {
    if (!need(n)) return nullptr;
    const uint8_t* p = bytes_ + pos_;
    pos_ += n;
    return p;
  }
  // A text's bytes where they lie, with its length in n. A text holding a
  // zero byte is refused: in memory it would read as a shorter, different
  // text.
  const uint8_t* textBytes(uint16_t* n) {
    *n = u16();
    const uint8_t* p = raw(*n);
    if (p != nullptr && *n > 0 && std::memchr(p, 0, *n) != nullptr) fail();
    return ok_ ? p : nullptr;
  }

  bool ok() const { return ok_; }
  size_t position() const { return pos_; }
  void skip(size_t n) {
    if (need(n)) pos_ += n;
  }
  void fail() { ok_ = false; }

 private:
  const uint8_t* bytes_;
  size_t limit_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// A Cursor over writable bytes that also gives texts zero-terminated in
// place: each moves one byte down over its length prefix, so that its zero
// follows it without touching the next field.
class Reader : public Cursor {
 public:
  Reader(uint8_t* bytes, size_t limit) : Cursor(bytes, limit), writable_(bytes) {}

  const char* text() {
    uint16_t n;
    const uint8_t* src = textBytes(&n);
    if (src == nullptr) return nullptr;
    uint8_t* dst = writable_ + (src - writable_) - 1;
    std::memmove(dst, src, n);
    dst[n] = 0;
    return reinterpret_cast<const char*>(dst);
  }

 private:
  uint8_t* writable_;
};

}  // namespace wirebytes
}  // namespace styx

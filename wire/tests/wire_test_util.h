// Helpers shared by the wire tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/styx.h"

using Bytes = std::vector<uint8_t>;

// Two uppercase digits per byte with single spaces between, so {0x0C, 0} gives "0C 00". No bytes
// give an empty string.
inline std::string hex(const Bytes& b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t v : b) {
    if (!s.empty()) s += ' ';
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Wire text: 2-byte length and the bytes.
inline Bytes wireText(const std::string& s) {
  Bytes b = {static_cast<uint8_t>(s.size()), static_cast<uint8_t>(s.size() >> 8)};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

// Takes 32 bits and keeps the low 16, lowest byte first: 0x12345 becomes 45 23. Larger values are
// cut without notice.
inline Bytes le16(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
inline Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A fixed-width unsigned integer for exact decimal to float conversion:
// wide enough for the scaled ratios the parser divides, so nothing rounds
// on the way.
#pragma once

#include <cstdint>

namespace orlop {
namespace kinds {

struct Bignum {
  static constexpr int WORDS = 10;  // 320 bits
  uint32_t word[WORDS] = {};        // least significant first

  explicit Bignum(uint64_t value = 0) {
    word[0] = static_cast<uint32_t>(value);
    word[1] = static_cast<uint32_t>(value >> 32);
  }

  bool isZero() const {
    for (uint32_t w : word) {
      if (w != 0) return false;
    }
    return true;
  }

  int bitLength() const {
    for (int i = WORDS - 1; i >= 0; --i) {
      if (word[i] == 0) continue;
      int bits = 32;
      while ((word[i] >> (bits - 1)) == 0) --bits;
      return i * 32 + bits;
    }
    return 0;
  }

  bool bit(int n) const { return ((word[n / 32] >> (n % 32)) & 1u) != 0; }

  void multiply(uint32_t factor) {
    uint64_t carry = 0;
    for (uint32_t& w : word) {
      carry += static_cast<uint64_t>(w) * factor;
      w = static_cast<uint32_t>(carry);
      carry >>= 32;
    }
  }

  void shiftLeft(int bits) {
    const int words = bits / 32;
    const int rest = bits % 32;
    for (int i = WORDS - 1; i >= 0; --i) {
      const int from = i - words;
      uint32_t w = from >= 0 ? word[from] << rest : 0;
      if (rest != 0 && from >= 1) w |= word[from - 1] >> (32 - rest);
      word[i] = w;
    }
  }

  // Clears every bit from n upwards.
  void keepBelow(int n) {
    for (int i = 0; i < WORDS; ++i) {
      if (i * 32 >= n) word[i] = 0;
      else if (i * 32 + 32 > n) word[i] &= (1u << (n - i * 32)) - 1;
    }
  }

  int compare(const Bignum& other) const {
    for (int i = WORDS - 1; i >= 0; --i) {
      if (word[i] != other.word[i]) return word[i] < other.word[i] ? -1 : 1;
    }
    return 0;
  }

  void subtract(const Bignum& other) {
    uint64_t borrow = 0;
    for (int i = 0; i < WORDS; ++i) {
      const uint64_t d = static_cast<uint64_t>(word[i]) - other.word[i] - borrow;
      word[i] = static_cast<uint32_t>(d);
      borrow = (d >> 32) & 1u;
    }
  }
};

}  // namespace kinds
}  // namespace orlop

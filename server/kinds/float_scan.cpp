// Text to float without the C library's scanf family: the number's digits
// as an integer, scaled by its power of ten as an exact ratio of big
// integers, and that ratio rounded once to a float.
#include <cstdint>
#include <cstring>

#include "server/kinds/bignum.h"
#include "server/kinds/float_text.h"

namespace orlop {
namespace kinds {
namespace {

constexpr int MAX_SIGNIFICANT = 19;  // as many decimal digits as a uint64_t holds
constexpr int EXPONENT_LIMIT = 100000;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWith(const char* text, const char* word) {
  for (; *word != '\0'; ++text, ++word) {
    if (lower(*text) != *word) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

float fromBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The float nearest to (q + a fraction, when sticky) * 2^exponent, ties to
// even; q is not zero.
float assemble(bool negative, uint64_t q, int exponent, bool sticky) {
  const uint32_t sign = negative ? 1u << 31 : 0;
  int top = 63;
  while ((q >> top) == 0) --top;
  // The value is 1.xxx * 2^(top + exponent); a float keeps 24 bits, fewer
  // below its normal range.
  const int scale = top + exponent;
  if (scale > 127) return fromBits(sign | 0x7F800000u);
  int keep = scale >= -126 ? 24 : 24 - (-126 - scale);
  if (keep < 0) return fromBits(sign);  // under half the smallest subnormal
  const int drop = top + 1 - keep;
  uint64_t kept = q;
  if (drop > 0) {
    const uint64_t rest = drop >= 64 ? q : q & ((uint64_t{1} << drop) - 1);
    const uint64_t half = uint64_t{1} << (drop - 1);
    kept = drop >= 64 ? 0 : q >> drop;
    if (rest > half || (rest == half && (sticky || (kept & 1u) != 0))) ++kept;
  } else {
    kept <<= -drop;
  }
  // A carry to 25 bits, or a subnormal rounded up to the smallest normal,
  // lands in the exponent field through the plain sum below.
  int field = scale >= -126 ? scale + 127 : 0;
  uint64_t bits = kept;
  if (field != 0) {
    if (kept >> 24 != 0) {
      kept >>= 1;
      ++field;
    }
    if (field >= 255) return fromBits(sign | 0x7F800000u);
    bits = (static_cast<uint64_t>(field) << 23) | (kept & 0x7FFFFFu);
  }
  return fromBits(sign | static_cast<uint32_t>(bits));
}

// A read exponent after its letter, or none (and *p untouched) when no digit
// follows.
bool readExponent(const char** p, int* exponent) {
  const char* q = *p + 1;
  const bool negative = *q == '-';
  if (*q == '-' || *q == '+') ++q;
  if (*q < '0' || *q > '9') return false;
  int value = 0;
  for (; *q >= '0' && *q <= '9'; ++q) {
    if (value < EXPONENT_LIMIT) value = value * 10 + (*q - '0');
  }
  *exponent = negative ? -value : value;
  *p = q;
  return true;
}

const char* parseHex(const char* text, bool negative, float* value) {
  const char* p = text;
  uint64_t q = 0;
  int exponent = 0;
  bool sticky = false;
  bool any = false;
  bool point = false;
  for (;; ++p) {
    if (*p == '.' && !point) {
      point = true;
      continue;
    }
    const int digit = hexValue(*p);
    if (digit < 0) break;
    any = true;
    if ((q >> 60) == 0) {
      q = q * 16 + static_cast<unsigned>(digit);
      if (point) exponent -= 4;
    } else {
      sticky = sticky || digit != 0;
      if (!point) exponent += 4;
    }
  }
  if (!any) return nullptr;
  int scale = 0;
  if ((*p == 'p' || *p == 'P') && readExponent(&p, &scale)) exponent += scale;
  *value = q == 0 ? fromBits(negative ? 1u << 31 : 0) : assemble(negative, q, exponent, sticky);
  return p;
}

// N * 10^power as a float, exactly rounded: the ratio num / den shifted so
// its quotient has 26 to 27 bits, the remainder only telling whether any
// fraction is left.
float scaleDecimal(bool negative, uint64_t n, int power) {
  Bignum num(n);
  Bignum den(1);
  for (int i = 0; i < power; ++i) num.multiply(10);
  for (int i = 0; i < -power; ++i) den.multiply(10);
  int shift = 27 - (num.bitLength() - den.bitLength());
  if (shift > 0) num.shiftLeft(shift);
  else den.shiftLeft(-shift);
  uint64_t q = 0;
  for (int i = 28; i >= 0; --i) {
    Bignum part = den;
    part.shiftLeft(i);
    q <<= 1;
    if (num.compare(part) >= 0) {
      num.subtract(part);
      q |= 1;
    }
  }
  return assemble(negative, q, -shift, !num.isZero());
}

const char* parseDecimal(const char* text, bool negative, float* value) {
  const char* p = text;
  uint64_t n = 0;
  int digits = 0;  // significant ones kept in n
  int power = 0;
  bool any = false;
  bool point = false;
  for (;; ++p) {
    if (*p == '.' && !point) {
      point = true;
      continue;
    }
    if (*p < '0' || *p > '9') break;
    any = true;
    if (n == 0 && *p == '0') {
      if (point) --power;
      continue;
    }
    // Digits past what n holds only move the point; none reach the kind,
    // whose text is shorter.
    if (digits < MAX_SIGNIFICANT) {
      n = n * 10 + static_cast<unsigned>(*p - '0');
      ++digits;
      if (point) --power;
    } else if (!point) {
      ++power;
    }
  }
  if (!any) return nullptr;
  int scale = 0;
  if ((*p == 'e' || *p == 'E') && readExponent(&p, &scale)) power += scale;
  const int magnitude = digits + power;  // the value lies in [10^(m-1), 10^m)
  if (n == 0 || magnitude < -46) *value = fromBits(negative ? 1u << 31 : 0);
  else if (magnitude > 40) *value = fromBits((negative ? 1u << 31 : 0) | 0x7F800000u);
  else *value = scaleDecimal(negative, n, power);
  return p;
}

}  // namespace

const char* parseFloat(const char* text, float* value) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  const uint32_t sign = negative ? 1u << 31 : 0;
  if (startsWith(p, "inf")) {
    *value = fromBits(sign | 0x7F800000u);
    return p + (startsWith(p, "infinity") ? 8 : 3);
  }
  if (startsWith(p, "nan")) {
    *value = fromBits(sign | 0x7FC00000u);
    p += 3;
    if (*p == '(') {
      const char* q = p + 1;
      while ((*q >= '0' && *q <= '9') || (lower(*q) >= 'a' && lower(*q) <= 'z') || *q == '_') ++q;
      if (*q == ')') p = q + 1;
    }
    return p;
  }
  if (p[0] == '0' && lower(p[1]) == 'x') {
    if (const char* end = parseHex(p + 2, negative, value)) return end;
    *value = fromBits(sign);  // "0x" with no digit after it is the 0 alone
    return p + 1;
  }
  const char* end = parseDecimal(p, negative, value);
  return end != nullptr ? end : text;
}

}  // namespace kinds
}  // namespace orlop

// Float to text from the value's exact decimal expansion: a float's integer
// part has at most 39 digits and its fraction at most 149, so all of them
// fit a small buffer and every rounding sees the true value.
#include <cstdint>
#include <cstring>

#include "server/kinds/float_text.h"

namespace orlop {
namespace kinds {
namespace {

constexpr int MAX_DIGITS = 39 + 149;
constexpr int BODY_SIZE = 40 + 1 + 127 + 8;  // widest "%#.127f" and room to spare

struct Conversion {
  bool left = false, plus = false, space = false, alternate = false, zero = false;
  int width = 0;
  int precision = -1;
  char conversion = 'g';
};

struct Sink {
  char* out;
  size_t size;
  size_t length = 0;
  void put(char c) {
    if (length + 1 < size) out[length] = c;
    ++length;
  }
  void repeat(char c, int n) {
    for (int i = 0; i < n; ++i) put(c);
  }
};

// Every decimal digit of a finite magnitude: digits[0, integerDigits) before
// the point, the rest after it.
struct Expansion {
  char digits[MAX_DIGITS + 1];
  int length = 0;
  int integerDigits = 0;

  char at(int i) const { return i < length ? digits[i] : '0'; }
};

// Integer digits by doubling and fraction digits by halving, in decimal:
// no division and no wide integer, and exact to the last digit.
void expand(uint32_t mantissa, int exponent, Expansion* x) {
  const int fractionBits = exponent < 0 ? -exponent : 0;
  int n = 0;
  auto doubleAndAdd = [x, &n](int carry) {
    for (int i = n - 1; i >= 0; --i) {
      const int d = (x->digits[i] - '0') * 2 + carry;
      carry = d >= 10 ? 1 : 0;
      x->digits[i] = static_cast<char>('0' + d - carry * 10);
    }
    if (carry != 0) {
      std::memmove(x->digits + 1, x->digits, static_cast<size_t>(n));
      x->digits[0] = '1';
      ++n;
    }
  };
  for (int b = 23; b >= fractionBits; --b) doubleAndAdd(static_cast<int>((mantissa >> b) & 1u));
  for (int e = 0; e < exponent; ++e) doubleAndAdd(0);
  x->integerDigits = n;
  // Bit b of the fraction part (b < fractionBits) weighs 2^(b - fractionBits):
  // from the lowest, add it and halve.
  char* f = x->digits + n;
  int length = 0;
  for (int b = 0; b < fractionBits; ++b) {
    int carry = b < 24 ? static_cast<int>((mantissa >> b) & 1u) : 0;
    if (carry == 0 && length == 0) continue;
    for (int i = 0; i < length; ++i) {
      const int d = carry * 10 + (f[i] - '0');
      f[i] = static_cast<char>('0' + d / 2);
      carry = d & 1;
    }
    if (carry != 0) f[length++] = '5';
  }
  x->length = n + length;
}

// Keeps digits [0, keep) rounded half to even, as the default rounding mode
// has it; true when the carry ran out of the front (all nines).
bool roundAt(Expansion* x, int keep) {
  if (keep >= x->length) return false;
  const char next = x->digits[keep];
  bool up = next > '5';
  if (next == '5') {
    bool beyond = false;
    for (int i = keep + 1; i < x->length && !beyond; ++i) beyond = x->digits[i] != '0';
    const bool odd = keep > 0 && ((x->digits[keep - 1] - '0') & 1) != 0;
    up = beyond || odd;
  }
  x->length = keep;
  if (!up) return false;
  for (int i = keep - 1; i >= 0; --i) {
    if (x->digits[i] != '9') {
      ++x->digits[i];
      return false;
    }
    x->digits[i] = '0';
  }
  return true;
}

// Drops leading zeros so digits[0] is the first significant one; returns the
// decimal exponent of that digit (0 for zero).
int normalise(Expansion* x) {
  int first = 0;
  while (first < x->length && x->digits[first] == '0') ++first;
  if (first == x->length) {
    x->length = 0;
    x->integerDigits = 1;
    return 0;
  }
  const int exponent = x->integerDigits - 1 - first;
  std::memmove(x->digits, x->digits + first, static_cast<size_t>(x->length - first));
  x->length -= first;
  x->integerDigits = 1;
  return exponent;
}

struct Body {
  char text[BODY_SIZE];
  int length = 0;
  int zeroPadAt = 0;  // where a '0' flag's zeros go (after "0x")
  void put(char c) {
    if (length < BODY_SIZE) text[length++] = c;
  }
};

void fixed(Expansion* x, int precision, bool alternate, Body* b) {
  if (roundAt(x, x->integerDigits + precision)) {
    std::memmove(x->digits + 1, x->digits, static_cast<size_t>(x->length));
    x->digits[0] = '1';
    ++x->length;
    ++x->integerDigits;
  }
  if (x->integerDigits == 0) b->put('0');
  for (int i = 0; i < x->integerDigits; ++i) b->put(x->at(i));
  if (precision > 0 || alternate) b->put('.');
  for (int i = 0; i < precision; ++i) b->put(x->at(x->integerDigits + i));
}

void exponentPart(int exponent, char letter, int minimumDigits, Body* b) {
  b->put(letter);
  b->put(exponent < 0 ? '-' : '+');
  const unsigned magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
  char reversed[6];
  int n = 0;
  for (unsigned m = magnitude; m != 0 || n < minimumDigits; m /= 10) {
    reversed[n++] = static_cast<char>('0' + m % 10);
  }
  while (n > 0) b->put(reversed[--n]);
}

// Significant digits rounded to count; returns the exponent after rounding.
int significant(Expansion* x, int count) {
  int exponent = normalise(x);
  if (roundAt(x, count)) {
    x->digits[0] = '1';
    x->length = 1;
    ++exponent;
  }
  return exponent;
}

void scientific(Expansion* x, int precision, bool alternate, char letter, Body* b) {
  const int exponent = significant(x, precision + 1);
  b->put(x->at(0));
  if (precision > 0 || alternate) b->put('.');
  for (int i = 1; i <= precision; ++i) b->put(x->at(i));
  exponentPart(exponent, letter, 2, b);
}

// Rounded once to its significant digits, which also settles the style;
// the chosen style's own rounding then falls at the same place and keeps
// them. Rounds in place, so the stack holds one expansion only.
void general(Expansion* x, int precision, bool alternate, char letter, Body* b) {
  const int digits = precision == 0 ? 1 : precision;
  const int exponent = significant(x, digits);
  const int start = b->length;
  if (exponent >= -4 && exponent < digits) {
    if (exponent >= 0) {
      x->integerDigits = exponent + 1;
    } else {
      const int zeros = -exponent - 1;
      std::memmove(x->digits + zeros, x->digits, static_cast<size_t>(x->length));
      std::memset(x->digits, '0', static_cast<size_t>(zeros));
      x->length += zeros;
      x->integerDigits = 0;
    }
    fixed(x, digits - 1 - exponent, alternate, b);
  } else {
    // The digits stand as they are; only the exponent must not move again.
    b->put(x->at(0));
    if (digits > 1 || alternate) b->put('.');
    for (int i = 1; i < digits; ++i) b->put(x->at(i));
    exponentPart(exponent, letter, 2, b);
  }
  if (alternate) return;
  // Without '#' trailing zeros of the fraction go, and a bare point with them.
  int mantissaEnd = start;
  while (mantissaEnd < b->length && b->text[mantissaEnd] != letter) ++mantissaEnd;
  int point = start;
  while (point < mantissaEnd && b->text[point] != '.') ++point;
  if (point == mantissaEnd) return;
  int cut = mantissaEnd;
  while (cut > point + 1 && b->text[cut - 1] == '0') --cut;
  if (cut == point + 1) cut = point;
  std::memmove(b->text + cut, b->text + mantissaEnd, static_cast<size_t>(b->length - mantissaEnd));
  b->length -= mantissaEnd - cut;
}

// As a double, so the leading hex digit is 1 even for a float's subnormals.
void hexadecimal(uint32_t mantissa, int exponent, const Conversion& s, bool upper, Body* b) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  b->put('0');
  b->put(upper ? 'X' : 'x');
  b->zeroPadAt = b->length;
  if (mantissa == 0) {
    b->put('0');
    if (s.precision > 0 || s.alternate) b->put('.');
    for (int i = 0; i < s.precision; ++i) b->put('0');
    exponentPart(0, upper ? 'P' : 'p', 1, b);
    return;
  }
  while ((mantissa & (1u << 23)) == 0) {
    mantissa <<= 1;
    --exponent;
  }
  exponent += 23;
  uint32_t fraction = (mantissa & 0x7FFFFFu) << 1;  // six hex digits
  int lead = 1;
  int digits = 6;
  if (s.precision >= 0 && s.precision < 6) {
    const int dropped = 4 * (6 - s.precision);
    const uint32_t rest = fraction & ((1u << dropped) - 1);
    const uint32_t half = 1u << (dropped - 1);
    fraction >>= dropped;
    const bool odd = s.precision == 0 ? (lead & 1) != 0 : (fraction & 1u) != 0;
    if (rest > half || (rest == half && odd)) {
      ++fraction;
      if (fraction >> (4 * s.precision) != 0) {
        fraction = 0;
        ++lead;
      }
    }
    digits = s.precision;
  } else if (s.precision < 0) {
    while (digits > 0 && (fraction & 0xFu) == 0) {
      fraction >>= 4;
      --digits;
    }
  }
  b->put(hex[lead]);
  const int shown = s.precision > digits ? s.precision : digits;
  if (shown > 0 || s.alternate) b->put('.');
  for (int i = digits - 1; i >= 0; --i) b->put(hex[(fraction >> (4 * i)) & 0xFu]);
  for (int i = digits; i < shown; ++i) b->put('0');
  exponentPart(exponent, upper ? 'P' : 'p', 1, b);
}

const char* readConversion(const char* p, Conversion* s) {
  for (;; ++p) {
    if (*p == '-') s->left = true;
    else if (*p == '+') s->plus = true;
    else if (*p == ' ') s->space = true;
    else if (*p == '#') s->alternate = true;
    else if (*p == '0') s->zero = true;
    else break;
  }
  while (*p >= '0' && *p <= '9') s->width = s->width * 10 + (*p++ - '0');
  if (*p == '.') {
    s->precision = 0;
    ++p;
    while (*p >= '0' && *p <= '9') s->precision = s->precision * 10 + (*p++ - '0');
  }
  if (*p == 'l') ++p;
  s->conversion = *p;
  return p;
}

void convert(const Conversion& s, float value, Sink* out) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const bool negative = (bits >> 31) != 0;
  const int field = static_cast<int>((bits >> 23) & 0xFFu);
  uint32_t mantissa = bits & 0x7FFFFFu;
  const char c = s.conversion;
  const bool upper = c == 'F' || c == 'E' || c == 'G' || c == 'A';
  Body body;
  bool finite = field != 0xFF;
  if (!finite) {
    const char* word = mantissa != 0 ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    for (; *word != '\0'; ++word) body.put(*word);
  } else {
    int exponent = -149;
    if (field != 0) {
      mantissa |= 1u << 23;
      exponent = field - 150;
    }
    if (c == 'a' || c == 'A') {
      hexadecimal(mantissa, exponent, s, upper, &body);
    } else {
      Expansion x;
      expand(mantissa, exponent, &x);
      const int precision = s.precision < 0 ? 6 : s.precision;
      const char letter = upper ? 'E' : 'e';
      if (c == 'f' || c == 'F') fixed(&x, precision, s.alternate, &body);
      else if (c == 'e' || c == 'E') scientific(&x, precision, s.alternate, letter, &body);
      else general(&x, precision, s.alternate, letter, &body);
    }
  }
  const char sign = negative ? '-' : s.plus ? '+' : s.space ? ' ' : '\0';
  const int length = body.length + (sign != '\0' ? 1 : 0);
  const int pad = s.width > length ? s.width - length : 0;
  // Zeros pad numbers only; an infinity or NaN is padded with spaces.
  const bool zeros = s.zero && !s.left && finite;
  if (!s.left && !zeros) out->repeat(' ', pad);
  if (sign != '\0') out->put(sign);
  for (int i = 0; i < body.zeroPadAt; ++i) out->put(body.text[i]);
  if (zeros) out->repeat('0', pad);
  for (int i = body.zeroPadAt; i < body.length; ++i) out->put(body.text[i]);
  if (s.left) out->repeat(' ', pad);
}

}  // namespace

int formatFloat(char* out, size_t size, const char* format, float value) {
  Sink sink{out, size};
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      sink.put(*p);
      continue;
    }
    ++p;
    if (*p == '%') {
      sink.put('%');
      continue;
    }
    Conversion conversion;
    p = readConversion(p, &conversion);
    convert(conversion, value, &sink);
  }
  if (size > 0) out[sink.length < size ? sink.length : size - 1] = '\0';
  return static_cast<int>(sink.length);
}

}  // namespace kinds
}  // namespace orlop

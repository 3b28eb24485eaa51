/*
 * Holds what the value files share: tying a block to its node, serving a value as text, and
 * reading one from the bytes a client wrote. A write handler calls settledValueWrite first, parses
 * and applies the value if that returns false, and ends with tookValue, as writeBool does. The
 * number readers need terminated text, which takeText makes from raw bytes.
 */
#include "server/kinds/kinds.h"

#include <cstring>

namespace orlop {
namespace kinds {

// Takes over block in either case: it is freed here when no node can be made, so the caller must
// not use it after a null result.
StyxNode* adoptBlock(StyxServer* server, StyxNode* parent, const char* name,
                     const NodeHandlers* handlers, void* block) {
  if (block == nullptr) return nullptr;
  StyxNode* node = createNode(server, parent, false, name, handlers, block);
  if (node == nullptr) {
    releaseMemory(block);
    return nullptr;
  }
  node->ownsAux = true;
  return node;
}

int serveText(StyxFid* fid, const char* text, uint32_t length, uint16_t count, uint32_t offset) {
  const uint16_t n = readWindow(length, offset, count);
  return replyRead(fid, n, n > 0 ? reinterpret_cast<const uint8_t*>(text) + offset : nullptr);
}

// printed is the length snprintf wanted, not what it stored: 12 with a capacity of 8 gives 7,
// leaving out the terminator. A negative result, an error, gives 0.
uint32_t formattedLength(int printed, size_t capacity) {
  if (printed <= 0 || capacity == 0) return 0;
  const auto n = static_cast<size_t>(printed);
  return static_cast<uint32_t>(n < capacity ? n : capacity - 1);
}

// text must have room for limit + 1 bytes, as the terminator follows up to limit bytes.
uint16_t takeText(char* text, uint16_t limit, const uint8_t* data, uint16_t count) {
  const uint16_t n = count < limit ? count : limit;
  if (n > 0) std::memcpy(text, data, n);
  text[n] = '\0';
  return n;
}

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// True means the write is finished and *result is its outcome. Nothing but white space succeeds at
// any offset, so a newline sent on its own does no harm. A value must start in a write at offset
// 0.
bool settledValueWrite(uint16_t* count, const uint8_t* data, uint32_t offset, int* result) {
  *result = 0;
  if (*count == 0) return true;
  uint16_t i = 0;
  while (i < *count && isSpace(static_cast<char>(data[i]))) ++i;
  if (i == *count) return true;
  if (offset == 0) return false;
  *result = noValue();
  return true;
}

int tookValue(uint16_t* count, const uint8_t* data, uint16_t used) {
  while (used < *count && isSpace(static_cast<char>(data[used]))) ++used;
  *count = used;
  return 0;
}

namespace {

int digitValue(char c, unsigned base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// Magnitude of the digits at *p, stopped from growing past the 32-bit range
// (a value above it stays above it).
uint64_t magnitude(const char** p, unsigned base, bool* found) {
  constexpr uint64_t above = 0x100000000ull;
  uint64_t value = 0;
  *found = false;
  for (int d; (d = digitValue(**p, base)) >= 0; ++*p) {
    *found = true;
    value = value * base + static_cast<unsigned>(d);
    // Clamping after each digit keeps the next product below 2^37, so 64 bits cannot overflow
    // however long the number is.
    if (value > above) value = above;
  }
  return value;
}

// Skips white space and a sign; true for a minus.
bool skipSign(const char** p) {
  *p = skipSpace(*p);
  const bool negative = **p == '-';
  if (**p == '-' || **p == '+') ++*p;
  return negative;
}

}  // namespace

const char* skipSpace(const char* text) {
  while (isSpace(*text)) ++text;
  return text;
}

int32_t toSigned(const char* text, bool* found) {
  const char* p = text;
  const bool negative = skipSign(&p);
  const uint64_t v = magnitude(&p, 10, found);
  // The lowest value is returned as a constant, since its magnitude does not fit an int32_t to be
  // negated.
  if (negative) return v >= 0x80000000ull ? INT32_MIN : -static_cast<int32_t>(v);
  return v > 0x7FFFFFFFull ? INT32_MAX : static_cast<int32_t>(v);
}

uint32_t toUnsigned(const char* text, unsigned base, bool* found) {
  const char* p = text;
  const bool negative = skipSign(&p);
  // The prefix is skipped only before a hex digit; "0x" alone reads as 0 and stops at the x.
  if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digitValue(p[2], 16) >= 0) {
    p += 2;
  }
  const uint64_t v = magnitude(&p, base, found);
  if (v > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  const auto low = static_cast<uint32_t>(v);
  // A minus wraps: "-1" gives 0xFFFFFFFF.
  return negative ? 0u - low : low;
}

// Finds a number cut short: if only 3 bytes of "12345" were used, data[2] and data[3] are both
// digits. The tests on used keep both reads inside data.
bool digitsRunOn(const uint8_t* data, uint16_t count, uint16_t used, unsigned base) {
  return used > 0 && used < count && digitValue(static_cast<char>(data[used - 1]), base) >= 0 &&
         digitValue(static_cast<char>(data[used]), base) >= 0;
}

}  // namespace kinds
}  // namespace orlop

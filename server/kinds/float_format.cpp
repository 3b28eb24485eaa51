// The one pattern shape a float file may be shown through: the kind's own
// formatter knows no other, and the format still reads as printf's, so
// anything else (%n, %s, %d, a positional or '*' argument, a second
// conversion) is refused rather than shown differently.
#include "server/orlop/file_kinds.h"

namespace orlop {
namespace {

constexpr unsigned MAX_FIELD = 127;  // no wider than the text the kind keeps

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Skips a run of digits at *p; false when their number passes MAX_FIELD.
bool skipField(const char** p) {
  unsigned value = 0;
  while (isDigit(**p)) {
    value = value * 10 + static_cast<unsigned>(**p - '0');
    if (value > MAX_FIELD) return false;
    ++*p;
  }
  return true;
}

bool isFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }

bool isFloatConversion(char c) {
  switch (c) {
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': return true;
    default: return false;
  }
}

}  // namespace

bool isFloatFormat(const char* format) {
  if (format == nullptr) return false;
  int conversions = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (isFlag(*p)) ++p;
    // A "%1$" position or a '*' width stops before the conversion letter.
    if (!skipField(&p)) return false;
    if (*p == '.') {
      ++p;
      if (!skipField(&p)) return false;
    }
    if (*p == 'l') ++p;  // no effect on a double, a common habit
    if (!isFloatConversion(*p)) return false;
    ++conversions;
  }
  return conversions == 1;
}

}  // namespace orlop

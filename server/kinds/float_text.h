// The float kind's own conversions, exact and free of the C library's float
// printf and scanf, which would cost a small device more flash than the
// rest of the server and take the C heap while a request is served.
#pragma once

#include <cstddef>

namespace orlop {
namespace kinds {

// Formats value through format (one that isFloatFormat accepts) as snprintf
// would its promotion to double: at most size - 1 characters and a NUL into
// out, returning the length the whole text would have.
int formatFloat(char* out, size_t size, const char* format, float value);

// Reads a number at text as strtof does (decimal or hexadecimal, inf,
// infinity, nan, nan(...)), correctly rounded. Returns the end of what was
// read, or text itself when there is no number.
const char* parseFloat(const char* text, float* value);

}  // namespace kinds
}  // namespace orlop

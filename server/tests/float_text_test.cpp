// The float kind's formatter and parser against the host C library: the
// same text, byte for byte, and the same float, bit for bit.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "server/kinds/float_text.h"
#include "server/orlop/file_kinds.h"

namespace {

using orlop::kinds::formatFloat;
using orlop::kinds::parseFloat;

// Copying the bytes reaches values that are awkward to write as literals, such as NaNs with a
// chosen sign or payload.
float fromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Comparing bits tells -0 from 0 and lets a NaN equal itself, neither of which == does.
uint32_t bitsOf(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// Joins the returned count and the text, so one comparison covers both: "%f" of 1 gives
// "8:1.000000". The size must be 1 to 256, since with 0 nothing would be written to the buffer.
// The longest text tried, "%.127f" of -FLT_MAX, has 168 characters and fits.
std::string ours(const char* format, float value, size_t size = 256) {
  char text[256];
  const int n = formatFloat(text, size, format, value);
  return std::to_string(n) + ":" + text;
}

std::string host(const char* format, float value, size_t size = 256) {
  char text[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // Every float converts to double exactly, so the host formats the very same value.
  const int n = std::snprintf(text, size, format, static_cast<double>(value));
#pragma GCC diagnostic pop
  return std::to_string(n) + ":" + text;
}

const float kValues[] = {
    0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1.5f, 2.5f, 0.125f, 0.375f, 0.1f, 1.0f / 3, 2.0f / 3,
    9.5f, 99.5f, 999999.5f, 9999999.0f, 0.0001f, 0.00001f, 0.000099999f, 123456789.0f,
    16777216.0f, 1e10f, 1e38f, 3.14159265f, -2.71828f,
    FLT_MAX, -FLT_MAX, FLT_MIN, -FLT_MIN, FLT_TRUE_MIN, -FLT_TRUE_MIN, FLT_MIN / 3, FLT_EPSILON,
    std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::quiet_NaN(), fromBits(0xFFC00000u), fromBits(0x7F800001u)};

const char* const kFormats[] = {
    "%f", "%.0f", "%.1f", "%.2f", "%.9f", "%.60f", "%.127f", "%F", "%lf", "%#.0f",
    "%e", "%.0e", "%.1e", "%.3E", "%.8e", "%.127e", "%#.0e", "%E",
    "%g", "%.0g", "%.1g", "%.2g", "%.6g", "%.9g", "%.40g", "%.127g", "%#g", "%#.0g", "%#.3G", "%G",
    "%a", "%A", "%.0a", "%.1a", "%.2a", "%.5a", "%.6a", "%.13a", "%#a", "%#.0a", "%.127a",
    "%+f", "% e", "%+ g", "%-12.3f|", "%012.3f", "%+012.3e", "%-+12g|", "%020a", "% 08G",
    "%-#015.0e|", "%127.3f", "%0127g", "x=%8.2f%% of %%", "number %06.6f", "%5.1f units"};

// Where this host's C library strays from the C standard, the standard's
// answer, checked here and left out of the comparison.
struct HostFault {
  const char* format;
  float value;
  const char* expected;
};
// The 11 is the length of "1.00000e+06". Rounding 999999.5 to six digits gives 1000000, whose
// exponent 6 is no longer below the precision, so %g changes to the e style.
const HostFault kHostFaults[] = {
    // '#' keeps a %g's trailing zeros, also when rounding reaches 10^6
    {"%#g", 999999.5f, "11:1.00000e+06"},
};

// Matches the value by its bits, and returns null for a pair that is to be compared with the host
// as usual.
const HostFault* hostFault(const char* format, float value) {
  for (const HostFault& f : kHostFaults) {
    if (std::strcmp(f.format, format) == 0 && bitsOf(f.value) == bitsOf(value)) return &f;
  }
  return nullptr;
}

// The listed exceptions are checked first against their fixed answers, then every other pair of
// format and value against the host. Each format must also pass isFloatFormat.
TEST(FloatFormat, MatchesTheHostOverATable) {
  for (const HostFault& f : kHostFaults) EXPECT_EQ(ours(f.format, f.value), f.expected);
  for (const char* format : kFormats) {
    ASSERT_TRUE(orlop::isFloatFormat(format)) << format;
    for (float value : kValues) {
      if (hostFault(format, value) != nullptr) continue;
      EXPECT_EQ(ours(format, value), host(format, value)) << format << " of bits 0x" << std::hex
                                                          << bitsOf(value);
    }
  }
}

TEST(FloatFormat, CutsShortAsSnprintfDoesAndCountsTheWhole) {
  // Both full texts are 10 characters long, "-1.234e+03" and "2.500000 |", so even size 10 loses
  // the last character to the terminator, and size 1 leaves the terminator alone.
  for (size_t size : {size_t{1}, size_t{2}, size_t{5}, size_t{9}, size_t{10}}) {
    EXPECT_EQ(ours("%+.3e", -1234.5f, size), host("%+.3e", -1234.5f, size)) << size;
    EXPECT_EQ(ours("%-9f|", 2.5f, size), host("%-9f|", 2.5f, size)) << size;
  }
  char untouched[4] = {'x', 'x', 'x', 'x'};
  // With size 0 nothing may be written, yet the length of "1.000000" is still returned.
  EXPECT_EQ(formatFloat(untouched, 0, "%f", 1.0f), 8);
  EXPECT_EQ(untouched[0], 'x');
}

// Every exponent and rounding position, ties included: random bit patterns
// through random flags, widths, precisions and conversions.
TEST(FloatFormat, MatchesTheHostOverRandomValues) {
  // The seed is fixed so that a failing case turns up again on the next run.
  std::mt19937 random(20261225);
  const char conversions[] = "fFeEgGaA";
  const char* const flagSets[] = {"", "-", "+", " ", "#", "0", "+0", "-#", " #0", "+-"};
  int mismatches = 0;
  // Ten mismatches are enough to show a pattern; stopping there keeps one broken rule from filling
  // the log.
  for (int i = 0; i < 200000 && mismatches < 10; ++i) {
    const float value = fromBits(static_cast<uint32_t>(random()));
    char format[32];
    // One time in four the precision ranges over 0 to 127, otherwise over 0 to 11, where rounding
    // has more effect.
    const int precision = static_cast<int>(random() % 4 == 0 ? random() % 128 : random() % 12);
    // A width of 0 is printed into the format too, where printf reads it as the '0' flag; without
    // a width that flag changes nothing.
    const int width = static_cast<int>(random() % 3 == 0 ? random() % 40 : 0);
    std::snprintf(format, sizeof format, "%%%s%d.%d%c", flagSets[random() % 10], width, precision,
                  conversions[random() % 8]);
    // One format in five is replaced by the bare conversion, to cover the default precision.
    if (random() % 5 == 0) std::snprintf(format, sizeof format, "%%%c", conversions[random() % 8]);
    const std::string expected = host(format, value);
    const std::string got = ours(format, value);
    if (got != expected) {
      ++mismatches;
      ADD_FAILURE() << format << " of bits 0x" << std::hex << bitsOf(value) << ": " << got
                    << " != " << expected;
    }
  }
}

// Compares how much text was consumed before comparing values, since a differing end makes the
// value meaningless. An ASSERT here leaves only this helper, not the calling test.
void expectParsesAsHost(const char* text) {
  char* hostEnd = nullptr;
  const float expected = std::strtof(text, &hostEnd);
  float got = 12345.0f;
  const char* end = parseFloat(text, &got);
  ASSERT_EQ(end - text, hostEnd - text) << '"' << text << '"';
  // Both parsers refused the text, so there is no value to compare.
  if (end == text) return;
  // For a NaN only its kind and sign are compared, not its payload; everything else must agree in
  // every bit, so "-0" must give -0.
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(got)) << text;
    EXPECT_EQ(std::signbit(got), std::signbit(expected)) << text;
  } else {
    EXPECT_EQ(bitsOf(got), bitsOf(expected)) << '"' << text << "\" gave " << got;
  }
}

TEST(FloatParse, RoundsCorrectlyWhereTheHostDoesNot) {
  // Just above half the smallest subnormal, so that subnormal and not 0.
  float value = 0;
  // The answer is fixed here instead of going through expectParsesAsHost, which would take the
  // host's result as right.
  const char* text = "0x1.000001p-150";
  EXPECT_EQ(parseFloat(text, &value), text + std::strlen(text));
  EXPECT_EQ(bitsOf(value), 1u);
}

TEST(FloatParse, MatchesTheHostOverATable) {
  // Floats from 2^24 on are 2 apart, so 16777217 is a tie that goes to the even 16777216, and
  // 16777219 one that goes to 16777220. At the top, 3.40282356e38 still rounds to FLT_MAX while
  // 3.40282357e38 becomes infinity.
  const char* const texts[] = {
      // plain and signed, with what follows left unread
      "0", "-0", "+0", "1", "-1", "3.5", " 3.5", "\t-0.25 volts", ".5", "5.", "-.5e1", "1e3",
      "1e", "1e+", "1e-x", "2.5\n", "00012.500", "0.000", "1.5E+2", "1,5",
      // refused
      "", "abc", "-", "+", ".", "-.", "e5", " ",
      // ties and their neighbours at 2^24 and beyond
      "16777217", "16777219", "16777218.9", "33554434", "33554438", "0.1", "0.2", "0.3",
      "1234567890123456", "12345678901234567890", "3.4028235e38", "3.40282356e38",
      "3.40282357e38", "3.4028236e38", "1e39", "-1e39", "1e99999999999",
      // the subnormal range and below it
      "1.1754944e-38", "1.1754942e-38", "1.4e-45", "1.401298e-45", "7.006492e-46",
      "7.0064924e-46", "7.0064923e-46", "1e-46", "1e-50", "-1e-99999", "2.9387359e-39",
      // hexadecimal
      "0x1p0", "0x1.8p1", "-0X1.FFFFFEp127", "0x1.ffffffp127", "0x1p128", "0x1p-149", "0x1p-150",
      "0x1.000001p0", "0x1.000003p0", "0x.8", "0x10", "0x", "0xg", "0x1p",
      "0x1.8P-1x", "0x123456789abcdef", "0x0p5",
      // words
      "inf", "-INF", "infinity", "Infinity!", "infin", "nan", "-nan", "NaN(123)", "nan(", "nan()",
      "nanx", "in", "na"};
  for (const char* text : texts) expectParsesAsHost(text);
}

// The kind takes at most 16 characters: random numbers in that space, and
// every float's own shortest and longest texts read back.
TEST(FloatParse, MatchesTheHostOverRandomText) {
  std::mt19937 random(1225);
  for (int i = 0; i < 100000; ++i) {
    char text[32];
    // The mask clears the sign bit, so the first three cases give no negative numbers. Infinities
    // and NaNs remain, and bring "inf" and "nan" into the texts.
    const float value = fromBits(static_cast<uint32_t>(random()) & 0x7FFFFFFFu);
    switch (i % 4) {
      // Nine significant digits are enough to identify any float.
      case 0: std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value)); break;
      // Six hexadecimal digits hold all 23 fraction bits, so this text is exact.
      case 1: std::snprintf(text, sizeof text, "%.6a", static_cast<double>(value)); break;
      case 2: std::snprintf(text, sizeof text, "%.*e", static_cast<int>(random() % 10),
                            static_cast<double>(value)); break;
      default: {
        int n = 0;
        if (random() % 3 == 0) text[n++] = '-';
        const int digits = 1 + static_cast<int>(random() % 12);
        // The point may fall before any digit; when it equals digits, the loop never reaches it
        // and the number has no point.
        const int point = static_cast<int>(random() % (digits + 1));
        for (int d = 0; d < digits; ++d) {
          if (d == point) text[n++] = '.';
          text[n++] = static_cast<char>('0' + random() % 10);
        }
        std::snprintf(text + n, sizeof text - n, "e%d", static_cast<int>(random() % 100) - 50);
      }
    }
    // The last case can reach 18 characters. The cut may fall inside the exponent and leave a text
    // such as "-.123456789012e-", where the number must end before the 'e'.
    text[16] = '\0';
    expectParsesAsHost(text);
    // Ends at the first bad text, since the helper's own ASSERT cannot stop this loop.
    if (HasFatalFailure() || HasFailure()) return;
  }
}

}  // namespace

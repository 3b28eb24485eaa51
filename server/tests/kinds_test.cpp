// The file kinds, driven through requests as a client would.
#include <cfloat>
#include <climits>
#include <cmath>
#include <string>

#include "server/tests/harness.h"

namespace orlop_test {
namespace {

// The device's variables behind the getters and setters.
int boolValue = 0;
// The file handlers below are lambdas without captures, so they can only reach variables like
// these at namespace scope. The values outlive a test, and SetUp has to put them back.
int32_t signedValue = 0;
uint32_t unsignedValue = 0;
int enumValue = 0;
float floatValue = 0;
// Counted by every setter in the fixture, so a test can tell a refused write from one that reached
// the device.
int setterCalls = 0;
uint8_t buffer[64];
// How much of buffer the getter offers. The setter leaves it alone, so a short write does not
// shorten what is read afterwards.
uint16_t bufferLength = 0;

// Ends with a null pointer. The third name has 24 characters, more than the 16 that a read shows.
const char* const fruit[] = {"apple", "pear", "waaaaay_toooo_loooongggg", nullptr};

class KindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boolValue = 0;
    signedValue = 0;
    unsignedValue = 0;
    enumValue = 0;
    floatValue = 0;
    setterCalls = 0;
    // Neighbouring bytes differ, so a window shifted by one shows up in a comparison; the letters
    // repeat after 26.
    for (size_t i = 0; i < sizeof buffer; ++i) buffer[i] = uint8_t('A' + i % 26);
    bufferLength = sizeof buffer;
    StyxServer* s = &h.server();
    ASSERT_TRUE(orlop::createTextFile(s, nullptr, "text", "Do not multiply objects"));
    ASSERT_TRUE(orlop::createBoolFile(
        s, nullptr, "bool", [] { return boolValue; },
        [](int v) { ++setterCalls, boolValue = v; }));
    ASSERT_TRUE(orlop::createSignedFile(
        s, nullptr, "s32", [] { return signedValue; },
        [](int32_t v) { ++setterCalls, signedValue = v; }));
    // All of these files share unsignedValue and differ only in the digits they are created with.
    for (const auto& u : unsignedFiles) {
      ASSERT_TRUE(orlop::createUnsignedFile(
          s, nullptr, u.name, [] { return unsignedValue; },
          [](uint32_t v) { ++setterCalls, unsignedValue = v; }, u.digits));
    }
    const auto enumGet = [] { return enumValue; };
    const auto enumSet = [](uint32_t v) { ++setterCalls, enumValue = int(v); };
    // The last argument chooses what a read gives: with 0 the bare number, with 1 the number and
    // its name, as in "1 (pear)". Writes take names or numbers either way.
    ASSERT_TRUE(orlop::createEnumFile(s, nullptr, "enum", enumGet, enumSet, fruit, 0));
    ASSERT_TRUE(orlop::createEnumFile(s, nullptr, "enumstr", enumGet, enumSet, fruit, 1));
    ASSERT_TRUE(orlop::createFloatFile(
        s, nullptr, "float", [] { return floatValue; },
        [](float v) { ++setterCalls, floatValue = v; }, "number %06.6f"));
    ASSERT_TRUE(orlop::createBufferFile(
        s, nullptr, "data",
        [](uint16_t* length, const uint8_t** bytes) {
          // The length goes both ways: it comes in as a limit and leaves as the number of bytes
          // that are there.
          if (*length > bufferLength) *length = bufferLength;
          *bytes = buffer;
        },
        [](uint16_t* length, const uint8_t* bytes) {
          // The shortened length goes back to the caller and becomes the count in the Rwrite, so
          // 100 bytes offered are reported as 64.
          if (*length > sizeof buffer) *length = sizeof buffer;
          std::copy(bytes, bytes + *length, buffer);
          ++setterCalls;
        }));
    // Fid 1 is the root from here on; the tests that walk by hand start from it.
    ASSERT_TRUE(isType(h.attach(1), styx::Rattach));
  }

  // Opens name afresh and returns what one read at offset with count gives.
  std::string readAt(const char* name, uint32_t offset, uint32_t count) {
    // The same fid number serves every call, which works only because it is clunked again before
    // returning.
    h.openPath(50, {name}, styx::OREAD);
    const Reply* r = h.read(50, offset, count);
    EXPECT_TRUE(isType(r, styx::Rread));
    std::string text = r ? r->data() : "";
    h.clunk(50);
    return text;
  }
  // The count is the size of one piece, not a limit on the whole: a count of 2 still returns the
  // full text, gathered over several reads.
  std::string readWhole(const char* name, uint32_t count = 100) {
    h.openPath(50, {name}, styx::OREAD);
    std::string text = h.readAll(50, count);
    h.clunk(50);
    return text;
  }
  // Writes text at offset; the count Rwrite reports, or 0 when the write
  // is refused (with the text in refusal).
  uint32_t writeAt(const char* name, uint32_t offset, const std::string& text) {
    h.openPath(51, {name}, styx::OWRITE);
    const Reply* r = h.write(51, offset, text);
    refusal.clear();
    // A return of 0 alone is ambiguous, since an empty write also reports 0. The text kept in
    // refusal tells the two apart. A reply that is neither Rerror nor Rwrite fails the test.
    if (r != nullptr && r->m.type == styx::Rerror) {
      refusal = r->m.ename;
    } else {
      EXPECT_TRUE(isType(r, styx::Rwrite));
    }
    h.clunk(51);
    return r != nullptr && r->m.type == styx::Rwrite ? r->m.count : 0;
  }
  // Describes the latest writeAt only and is empty if that write was not refused, so check it
  // before writing again.
  std::string refusal;

  // With digits 0 the value reads as decimal, otherwise as hexadecimal without padding: 31 gives
  // "0x1F" for 1, 8 and 9 alike. Nine is more digits than 32 bits can fill.
  struct UnsignedFile {
    const char* name;
    unsigned digits;
  };
  static constexpr UnsignedFile unsignedFiles[] = {
      {"u32", 0}, {"u32hex", 1}, {"u32hex8", 8}, {"u32hex9", 9}};
  Harness h;
};

// The window is the smaller of count and what remains after offset, and 0 at or past the end. For
// length 10, offset 4 and count 100 it is 6. The extreme rows catch wrapped arithmetic: 10 -
// 0xFFFFFFFF is 11 in 32 bits, which would let 5 bytes through where none exist.
TEST(ReadWindow, Table) {
  const struct {
    uint32_t length, offset;
    uint16_t count, window;
  } cases[] = {
      {10, 0, 100, 10}, {10, 4, 100, 6}, {10, 4, 3, 3},          {10, 10, 5, 0},
      {10, 11, 5, 0},   {10, 0, 0, 0},   {0, 0, 5, 0},           {10, 0xFFFFFFFF, 5, 0},
      {0xFFFFFFFF, 0, 0xFFFF, 0xFFFF},   {0xFFFFFFFF, 0xFFFFFFFE, 0xFFFF, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orlop::readWindow(c.length, c.offset, c.count), c.window)
        << c.length << " " << c.offset << " " << c.count;
  }
}

// One conversion taking a double must remain after the literal text and each %%. A star would
// fetch an int argument as well, %n would write through a pointer, and %Lf wants a long double.
// Width and precision pass up to 127. In "%%f" the percent sign is escaped, so the f is plain text
// and no conversion is left.
TEST(FloatFormat, OnlyOneFloatingPointConversionPasses) {
  const struct {
    const char* format;
    bool valid;
  } cases[] = {
      {"%f", true},          {"number %06.6f", true}, {"%-+ #0*.3f", false}, {"%.f V", true},
      {"%e%%", true},        {"%% %A", true},         {"%lf", true},         {"%Lf", false},
      {"%127.127g", true},   {"%128f", false},        {"%.128f", false},     {"%n", false},
      {"%s", false},         {"%d", false},           {"%1$f", false},       {"%100$s", false},
      {"%*f", false},        {"%.*f", false},         {"%f %f", false},      {"volts", false},
      {"", false},           {"%", false},            {"%f %", false},       {"%'f", false},
      {"%99999999999f", false}, {"%hf", false},       {"%-+ #0f", true},     {"%%f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(orlop::isFloatFormat(c.format), c.valid) << c.format;
  EXPECT_FALSE(orlop::isFloatFormat(nullptr));
  Harness h;
  // A bad format makes the creation itself fail, so it cannot surface later at a read.
  EXPECT_EQ(orlop::createFloatFile(&h.server(), nullptr, "f", [] { return 1.0f; }, nullptr, "%n"),
            nullptr);
}

TEST_F(KindsTest, TextValuedReadsServeTheWindowOfAFreshText) {
  signedValue = -12345;
  unsignedValue = 31;
  // Any value but zero reads as "1", hence the 7 here.
  boolValue = 7;
  enumValue = 1;
  floatValue = 3.5f;
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"text", "Do not multiply objects"},
      {"bool", "1"},
      {"s32", "-12345"},
      {"u32", "31"},
      {"u32hex", "0x1F"},
      {"u32hex8", "0x1F"},
      {"u32hex9", "0x1F"},
      {"enum", "1"},
      {"enumstr", "1 (pear)"},
      {"float", "number 3.500000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readWhole(c.name, 100), c.text);
    // Pieces of 2 make each read continue at a new offset: "-12345" arrives as "-1", "23" and
    // "45". The pieces only fit together if every read cuts its window from the same full text.
    EXPECT_EQ(readWhole(c.name, 2), c.text) << "read in pieces";
    EXPECT_EQ(readAt(c.name, 0, 1), c.text.substr(0, 1));
    EXPECT_EQ(readAt(c.name, 1, 100), c.text.substr(1));
    // Reading at the end is not an error. readAt insists on an Rread, here one without data.
    EXPECT_EQ(readAt(c.name, uint32_t(c.text.size()), 100), "");
    EXPECT_EQ(readAt(c.name, 0, 0), "");
  }
}

// The variables change after SetUp has created the files, so the expected text can only come from
// a getter called at read time. An enumeration name is cut to 16 characters, and a value outside
// the list, such as 3 or -1, reads as the number alone. The text for -FLT_MAX is the longest, 54
// characters.
TEST_F(KindsTest, ValuesAreFormattedAtEveryRead) {
  const struct {
    const char* name;
    void (*set)();
    std::string text;
  } cases[] = {
      {"bool", [] { boolValue = 0; }, "0"},
      {"s32", [] { signedValue = INT32_MIN; }, "-2147483648"},
      {"s32", [] { signedValue = INT32_MAX; }, "2147483647"},
      {"u32", [] { unsignedValue = UINT32_MAX; }, "4294967295"},
      {"u32hex", [] { unsignedValue = UINT32_MAX; }, "0xFFFFFFFF"},
      {"u32hex", [] { unsignedValue = 0; }, "0x0"},
      {"enumstr", [] { enumValue = 0; }, "0 (apple)"},
      {"enumstr", [] { enumValue = 2; }, "2 (waaaaay_toooo_lo)"},
      {"enumstr", [] { enumValue = 3; }, "3"},
      {"enumstr", [] { enumValue = -1; }, "-1"},
      {"enumstr", [] { enumValue = INT_MIN; }, "-2147483648"},
      {"enum", [] { enumValue = 2; }, "2"},
      {"float", [] { floatValue = 0; }, "number 0.000000"},
      {"float", [] { floatValue = -FLT_MAX; },
       "number -340282346638528859811704183484516925440.000000"},
  };
  for (const auto& c : cases) {
    // The parentheses make a std::string first; c.name + " " would try to add two pointers.
    SCOPED_TRACE(c.name + (" " + c.text));
    c.set();
    EXPECT_EQ(readWhole(c.name), c.text);
  }
}

// A reported count of 0 means the write is refused, and stored is then the value the variable had
// before.
struct WriteCase {
  const char* name;
  std::string text;
  uint32_t reported;
  bool setterCalled;
  // Wide enough for both integer kinds, so that -5 and 4294967291 stay different.
  int64_t stored;  // for the integer kinds and enumerations
};

// Numbers may have leading white space and trailing text, and the count covers the whole write.
// The length is limited, not counting white space at the end: "0xFFFFFFFF\n" passes while
// "0xFFFFFFFFF" is refused, though both have 11 characters. Within the limit, too large a value is
// clamped, so 9999999999 becomes INT32_MAX or UINT32_MAX. An unsigned "-5" wraps to 4294967291,
// and "0X1F" stores 0 because only a small x starts a hexadecimal number.
TEST_F(KindsTest, IntegerAndEnumerationWrites) {
  // Names match on their first 16 characters: "waaaaay_toooo_loXX" selects 2 and reports 16, but
  // one character fewer is refused. A shorter name must match in full, so "pearl" is not "pear".
  // Numbers are not checked against the list, and 5 is stored as it is.
  const WriteCase cases[] = {
      {"s32", "-5", 2, true, -5},
      {"s32", "+17", 3, true, 17},
      {"s32", "  42x", 5, true, 42},
      {"s32", "-2147483648", 11, true, INT32_MIN},
      {"s32", "9999999999", 10, true, INT32_MAX},
      {"s32", "-2147483648\n", 12, true, INT32_MIN},
      {"s32", "-999999999999", 0, false, 7},
      {"s32", "abc", 0, false, 7},
      {"s32", "-", 0, false, 7},
      {"s32", "42abc\n", 6, true, 42},
      {"s32", "-3 \n", 4, true, -3},
      {"u32", "31", 2, true, 31},
      {"u32", "0x1f", 4, true, 31},
      {"u32", "0X1F", 4, true, 0},
      {"u32", "-5", 2, true, 4294967291},
      {"u32", "99999999999", 0, false, 7},
      {"u32", "9999999999", 10, true, UINT32_MAX},
      {"u32", "0xFFFFFFFFF", 0, false, 7},
      {"u32", "0xFFFFFFFF\n", 11, true, 0xFFFFFFFF},
      {"u32", "0xg", 0, false, 7},
      {"u32", " \t12", 4, true, 12},
      {"u32", "42\n", 3, true, 42},
      {"u32", "4294967295\n", 11, true, UINT32_MAX},
      {"u32", "12345678901", 0, false, 7},
      {"u32", "zz", 0, false, 7},
      {"u32hex", "255", 3, true, 255},
      {"u32hex8", "0x10", 4, true, 16},
      {"enum", "pear", 4, true, 1},
      {"enum", "apple", 5, true, 0},
      {"enum", "waaaaay_toooo_loooongggg", 24, true, 2},
      {"enum", "waaaaay_toooo_loooongggg\n", 25, true, 2},
      {"enum", "waaaaay_toooo_lo", 16, true, 2},
      {"enum", "waaaaay_toooo_loXX", 16, true, 2},
      {"enum", "waaaaay_toooo_l", 0, false, 7},
      {"enum", "pear\n", 5, true, 1},
      {"enum", "pear \r\n", 7, true, 1},
      {"enum", "pearl", 0, false, 7},
      {"enum", "goat", 0, false, 7},
      {"enum", "5\n", 2, true, 5},
      {"enum", "5", 1, true, 5},
      {"enumstr", "99", 2, true, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " \"" + c.text + "\"");
    // No accepted case stores 7, so finding it afterwards proves the variable untouched.
    signedValue = 7;
    unsignedValue = 7;
    enumValue = 7;
    setterCalls = 0;
    EXPECT_EQ(writeAt(c.name, 0, c.text), c.reported);
    EXPECT_EQ(refusal, c.reported == 0 ? orlop::ERR_INVALID : "");
    EXPECT_EQ(setterCalls, c.setterCalled ? 1 : 0);
    int64_t stored = enumValue;
    // The first letter of the file name picks the variable to check, so a new file in the table
    // must keep to these initials.
    if (c.name[0] == 's') stored = signedValue;
    if (c.name[0] == 'u') stored = unsignedValue;
    EXPECT_EQ(stored, c.stored);
  }
}

// A boolean looks at the first character alone: "10" stores 1 and reports one byte taken, while "
// 1" is refused because leading space is not skipped. Floats do skip it. "1e39" lies beyond the
// float range and is stored as infinity. A number of 20 characters is refused, one of 16 with a
// newline passes.
TEST_F(KindsTest, BooleanAndFloatWrites) {
  const struct {
    const char* name;
    std::string text;
    uint32_t reported;
    bool setterCalled;
    double stored;
  } cases[] = {
      {"bool", "1", 1, true, 1},
      {"bool", "1\n", 2, true, 1},
      {"bool", "0", 1, true, 0},
      {"bool", "10", 1, true, 1},
      {"bool", "2", 0, false, 5},
      {"bool", " 1", 0, false, 5},
      {"float", " 3.5", 4, true, 3.5},
      {"float", "-0.25 volts", 11, true, -0.25},
      {"float", "1e3", 3, true, 1000},
      {"float", "1e39", 4, true, HUGE_VAL},
      {"float", "12345678901234567890", 0, false, 5},
      {"float", "1234567890123456\n", 17, true, 1234567890123456.0},
      {"float", "2.5\n", 4, true, 2.5},
      {"float", "abc", 0, false, 5},
      {"float", "-", 0, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " \"" + c.text + "\"");
    boolValue = 5;
    floatValue = 5;
    setterCalls = 0;
    EXPECT_EQ(writeAt(c.name, 0, c.text), c.reported);
    EXPECT_EQ(setterCalls, c.setterCalled ? 1 : 0);
    if (c.name[0] == 'b') {
      EXPECT_EQ(boolValue, c.stored);
    } else {
      // The expected value is narrowed too: 1234567890123456 has no exact float, and both sides
      // must round alike.
      EXPECT_EQ(floatValue, float(c.stored));
    }
  }
  floatValue = 0;
  writeAt("float", 0, " 3.5");
  EXPECT_EQ(readWhole("float"), "number 3.500000");
}

// A write of white space alone is accepted in full at any offset without calling the setter, so a
// client that sends its final newline as a separate write gets no error. A value is taken at
// offset 0 only.
TEST_F(KindsTest, TextValuedWritesTakeWhiteSpaceAnywhereAndValuesOnlyAtOffsetZero) {
  for (const char* name : {"bool", "s32", "u32", "enum", "float"}) {
    SCOPED_TRACE(name);
    setterCalls = 0;
    EXPECT_EQ(writeAt(name, 1, "1"), 0u);
    EXPECT_EQ(refusal, orlop::ERR_INVALID);
    EXPECT_EQ(writeAt(name, 0, ""), 0u);
    EXPECT_EQ(refusal, "") << "nothing offered, nothing refused";
    EXPECT_EQ(writeAt(name, 1, "\n"), 1u);
    EXPECT_EQ(writeAt(name, 0, " \t\n"), 3u);
    EXPECT_EQ(writeAt(name, 70000, "  "), 2u);
    EXPECT_EQ(setterCalls, 0);
  }
}

TEST_F(KindsTest, BufferHonoursOffsets) {
  // Copied before any write, so that the later checks compare with the original bytes.
  const std::string all(reinterpret_cast<const char*>(buffer), sizeof buffer);
  EXPECT_EQ(readWhole("data", 100), all);
  EXPECT_EQ(readWhole("data", 10), all) << "in pieces";
  EXPECT_EQ(readAt("data", 60, 100), all.substr(60));
  EXPECT_EQ(readAt("data", 64, 100), "");
  EXPECT_EQ(readAt("data", 5, 3), all.substr(5, 3));
  bufferLength = 0;
  EXPECT_EQ(readAt("data", 0, 100), "");
  bufferLength = sizeof buffer;

  // Only three bytes are replaced; the fourth is still the original 'D'.
  EXPECT_EQ(writeAt("data", 0, "xyz"), 3u);
  EXPECT_EQ(readAt("data", 0, 4), "xyz" + all.substr(3, 1));
  EXPECT_EQ(writeAt("data", 0, std::string(100, 'q')), 64u) << "the setter's count is reported";
  setterCalls = 0;
  // The setter is given no offset, so a write elsewhere than at 0 is refused before reaching it
  // instead of landing at the start of the buffer.
  EXPECT_EQ(writeAt("data", 3, "abc"), 0u);
  EXPECT_EQ(refusal, orlop::ERR_NO_SPACE);
  EXPECT_EQ(setterCalls, 0);
}

// A getter gives the read bits, a setter the write bits. The float file has a getter but no
// format, and without one it cannot be read: its mode is 0. A boolean is one character long
// whichever handlers it has.
TEST_F(KindsTest, ModesFollowTheGivenGetterAndSetter) {
  StyxServer* s = &h.server();
  const auto get = [] { return 1; };
  const auto set = [](int) {};
  const struct {
    orlop::StyxNode* node;
    uint32_t mode;
    uint32_t length;
  } cases[] = {
      {orlop::createBoolFile(s, nullptr, "rw", get, set), 0666, 1},
      {orlop::createBoolFile(s, nullptr, "ro", get, nullptr), 0444, 1},
      {orlop::createBoolFile(s, nullptr, "wo", nullptr, set), 0222, 1},
      {orlop::createBoolFile(s, nullptr, "neither", nullptr, nullptr), 0, 1},
      {orlop::createTextFile(s, nullptr, "t", "four"), 0444, 4},
      {orlop::createFloatFile(s, nullptr, "f", [] { return 1.0f; }, nullptr, nullptr), 0, 0},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.node, nullptr);
    SCOPED_TRACE(c.node->entry.name);
    EXPECT_EQ(c.node->entry.mode, c.mode);
    // A kind may leave the length handler null, which counts as 0 here.
    EXPECT_EQ(c.node->handlers.length ? c.node->handlers.length(c.node) : 0, c.length);
  }
  EXPECT_EQ(orlop::createTextFile(s, nullptr, "empty", ""), nullptr);
  EXPECT_EQ(orlop::createTextFile(s, nullptr, "null", nullptr), nullptr);
  EXPECT_EQ(orlop::createTextFile(s, nullptr, "text", "taken name"), nullptr);
}

// For each argument 0 switches off, a positive number switches on and a negative one leaves the
// setting alone. The steps build on each other: each starts from the mode the one before left on
// that node, so their order matters. Access can only be given back where a handler exists.
TEST_F(KindsTest, AccessSwitching) {
  StyxServer* s = &h.server();
  orlop::StyxNode* rw = orlop::createBoolFile(s, nullptr, "rw", [] { return 1; }, [](int) {});
  orlop::StyxNode* ro = orlop::createBoolFile(s, nullptr, "ro", [] { return 1; }, nullptr);
  orlop::StyxNode* dir = orlop::createDirectory(s, nullptr, "dir");
  ASSERT_TRUE(rw && ro && dir);
  const struct {
    orlop::StyxNode* node;
    int read, write;
    uint32_t mode;
    int readable, writable;
  } steps[] = {
      {rw, 0, -1, 0222, 0, 1},
      {rw, -1, 0, 0, 0, 0},
      {rw, 5, -1, 0444, 1, 0},
      {rw, -1, 1, 0666, 1, 1},
      {rw, -1, -1, 0666, 1, 1},
      {ro, 1, 1, 0444, 1, 0},  // no write handler: write stays off
      {ro, 0, 1, 0, 0, 0},
      {ro, 1, 0, 0444, 1, 0},
      {dir, 0, 0, styx::DMDIR | 0555, 1, 0},  // directories keep their mode
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.node->entry.name) + " " + std::to_string(step.read) + "," +
                 std::to_string(step.write));
    orlop::setNodeAccess(step.node, step.read, step.write);
    EXPECT_EQ(step.node->entry.mode, step.mode);
    EXPECT_EQ(orlop::nodeReadable(step.node), step.readable);
    EXPECT_EQ(orlop::nodeWritable(step.node), step.writable);
  }
  // A null node is ignored here, and reported below as neither readable nor writable.
  orlop::setNodeAccess(nullptr, 1, 1);
  EXPECT_EQ(orlop::nodeReadable(nullptr), 0);
  EXPECT_EQ(orlop::nodeWritable(nullptr), 0);
}

// Permission is checked when a fid is opened, not at each read. Fid 2 was opened earlier and goes
// on reading, while walking to the file still works and only the new open fails.
TEST_F(KindsTest, SwitchingReadOffRefusesNewOpensButNotOpenFids) {
  boolValue = 1;
  h.openPath(2, {"bool"}, styx::OREAD);
  orlop::StyxNode* node = orlop::fidFind(&h.server(), 2)->node;
  orlop::setNodeAccess(node, 0, -1);
  ASSERT_TRUE(isType(h.walk(1, 3, {"bool"}), styx::Rwalk));
  EXPECT_TRUE(isError(h.open(3, styx::OREAD), orlop::ERR_PERMISSION));
  // The refused open left fid 3 unopened, so it can still be opened in another mode.
  EXPECT_TRUE(isType(h.open(3, styx::OWRITE), styx::Ropen));
  EXPECT_EQ(h.read(2, 0, 10)->data(), "1");
  orlop::setNodeAccess(node, 1, -1);
  ASSERT_TRUE(isType(h.walk(1, 4, {"bool"}), styx::Rwalk));
  EXPECT_TRUE(isType(h.open(4, styx::OREAD), styx::Ropen));
}

}  // namespace
}  // namespace orlop_test

// The file kinds made with a context: the same getters and setters serve
// two devices, each reaching only its own values.
#include <cstring>
#include <string>

#include "server/tests/harness.h"

namespace orlop_test {
namespace {

// The state behind one device's files. They get a pointer to it as their context, so it has to
// stay in place while they are used. The starting values differ from what the tests write, which
// makes a write to the wrong device visible.
struct Values {
  int boolean = 0;
  int32_t s32 = 0;
  uint32_t u32 = 0;
  int index = 0;
  float number = 0;
  uint8_t bytes[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
};

Values& of(void* context) { return *static_cast<Values*>(context); }

const char* const names[] = {"red", "green", nullptr};

// Makes one file of every kind in directory name, over values.
void createFiles(StyxServer* s, const char* name, Values* values) {
  orlop::StyxNode* dir = orlop::createDirectory(s, nullptr, name);
  ASSERT_TRUE(dir);
  ASSERT_TRUE(orlop::createBoolFile(
      s, dir, "bool", [](void* c) { return of(c).boolean; },
      [](void* c, int v) { of(c).boolean = v; }, values));
  ASSERT_TRUE(orlop::createSignedFile(
      s, dir, "s32", [](void* c) { return of(c).s32; },
      [](void* c, int32_t v) { of(c).s32 = v; }, values));
  ASSERT_TRUE(orlop::createUnsignedFile(
      s, dir, "u32hex", [](void* c) { return of(c).u32; },
      [](void* c, uint32_t v) { of(c).u32 = v; }, 4, values));
  ASSERT_TRUE(orlop::createEnumFile(
      s, dir, "enum", [](void* c) { return of(c).index; },
      [](void* c, uint32_t v) { of(c).index = int(v); }, names, 1, values));
  ASSERT_TRUE(orlop::createFloatFile(
      s, dir, "float", [](void* c) { return of(c).number; },
      [](void* c, float v) { of(c).number = v; }, "%.1f", values));
  ASSERT_TRUE(orlop::createBufferFile(
      s, dir, "data",
      [](void* c, uint16_t* length, const uint8_t** bytes) {
        // Lowers the length to the 8 bytes there are, so that a larger read does not run past the
        // array.
        if (*length > sizeof of(c).bytes) *length = sizeof of(c).bytes;
        *bytes = of(c).bytes;
      },
      [](void* c, uint16_t* length, const uint8_t* bytes) {
        // The length goes both ways: it arrives as the size offered and leaves as the size taken,
        // at most 8. memcpy then replaces just that many bytes, so XY written over abcdefgh leaves
        // XYcdefgh.
        if (*length > sizeof of(c).bytes) *length = sizeof of(c).bytes;
        std::memcpy(of(c).bytes, bytes, *length);
      },
      values));
  // Read-only and write-only forms, as in the context-free constructors.
  ASSERT_TRUE(orlop::createBoolFile(s, dir, "boolr", [](void* c) { return of(c).boolean; },
                                    nullptr, values));
  ASSERT_TRUE(orlop::createBoolFile(s, dir, "boolw", nullptr,
                                    [](void* c, int v) { of(c).boolean = v; }, values));
}

class ContextKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    createFiles(&h.server(), "a", &a);
    createFiles(&h.server(), "b", &b);
    ASSERT_TRUE(isType(h.attach(1), styx::Rattach));
  }
  // Opens, reads and clunks within one call, so that fid 50 is free again for the next read.
  std::string read(const char* dir, const char* name) {
    h.openPath(50, {dir, name}, styx::OREAD);
    std::string text = h.readAll(50, 100);
    h.clunk(50);
    return text;
  }
  // Returns the count from the reply, for the caller to compare with the length of the text, or 0
  // when there is no reply.
  uint32_t write(const char* dir, const char* name, const std::string& text) {
    h.openPath(51, {dir, name}, styx::OWRITE);
    const Reply* r = h.write(51, 0, text);
    EXPECT_TRUE(isType(r, styx::Rwrite));
    h.clunk(51);
    return r ? r->m.count : 0;
  }
  Harness h;
  Values a, b;
};

TEST_F(ContextKinds, EachFileReachesTheValuesItWasMadeWith) {
  // The text read back is the device's own form of the value: 0x1f returns with an upper-case
  // digit, green with its index in front.
  const struct {
    const char* name;
    std::string written, readBack, untouched;
  } cases[] = {
      {"bool", "1", "1", "0"},
      {"s32", "-42", "-42", "0"},
      {"u32hex", "0x1f", "0x1F", "0x0"},
      {"enum", "green", "1 (green)", "0 (red)"},
      {"float", "2.5", "2.5", "0.0"},
      {"data", "XY", "XYcdefgh", "abcdefgh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both devices are read after the write to a, so a value shared between them would show up in
    // b.
    EXPECT_EQ(write("a", c.name, c.written), c.written.size());
    EXPECT_EQ(read("a", c.name), c.readBack);
    EXPECT_EQ(read("b", c.name), c.untouched);
  }
  // Looks at the variables too, since the text alone would not show a setter's mistake that the
  // getter undoes.
  EXPECT_EQ(a.boolean, 1);
  EXPECT_EQ(a.s32, -42);
  EXPECT_EQ(a.u32, 0x1Fu);
  EXPECT_EQ(a.index, 1);
  EXPECT_EQ(a.number, 2.5f);
  EXPECT_EQ(b.boolean, 0);
  EXPECT_EQ(b.s32, 0);
}

TEST_F(ContextKinds, AMissingGetterOrSetterGivesTheSameModesAsWithoutContext) {
  // A getter gives the read bits 0444 and a setter the write bits 0222; both together make 0666.
  const struct {
    const char* name;
    uint32_t mode;
  } cases[] = {{"bool", 0666}, {"boolr", 0444}, {"boolw", 0222}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(isType(h.walk(1, 60, {"b", c.name}), styx::Rwalk));
    const Reply* r = h.stat(60);
    ASSERT_TRUE(isType(r, styx::Rstat));
    styx::DirEntry entry;
    ASSERT_NE(styx::unpackDirEntry(r->m.stat, r->m.nstat, entry, nullptr, 0), 0);
    EXPECT_EQ(entry.mode, c.mode);
    h.clunk(60);
  }
  // The three bool files of one directory share a variable, so what boolw stores can be read
  // through boolr.
  EXPECT_EQ(write("b", "boolw", "1"), 1u);
  EXPECT_EQ(read("b", "boolr"), "1");
  EXPECT_EQ(a.boolean, 0);
}

}  // namespace
}  // namespace orlop_test

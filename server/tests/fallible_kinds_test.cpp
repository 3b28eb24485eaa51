// The file kinds made with getters and setters that can fail: a success
// behaves as the context form does, and a failure becomes that request's
// Rerror and stores nothing.
#include <cstring>
#include <string>

#include "server/tests/harness.h"

namespace orlop_test {
namespace {

// One device's values and how its accessors are to fail: 0 succeeds, a
// negative result is returned as it is, after refuseRequest(text) when a
// text is given.
struct Values {
  // Handed to refuseRequest, so SetUp fills it before the first request is sent.
  orlop::StyxServer* server = nullptr;
  int fail = 0;
  const char* text = nullptr;
  int boolean = 0;
  int32_t s32 = 0;
  uint32_t u32 = 0;
  int index = 0;
  float number = 0;
  // Starts as "abcd" so that a shorter write shows its extent: writing "XY" must read back as
  // "XYcd".
  uint8_t bytes[4] = {'a', 'b', 'c', 'd'};
};

// The cast holds because createFiles passes its Values pointer as the last argument of each create
// call.
Values& of(void* context) { return *static_cast<Values*>(context); }

// Every accessor below ends in this result. The text is recorded before the negative result is
// returned, and a success never calls refuseRequest.
int outcome(void* context) {
  Values& v = of(context);
  if (v.fail < 0 && v.text != nullptr) orlop::refuseRequest(v.server, v.text);
  return v.fail;
}

// Stores only when the accessor succeeds.
template <typename T>
int store(void* context, T* field, T value) {
  const int result = outcome(context);
  if (result >= 0) *field = value;
  return result;
}

// The null entry ends the list; index 0 is "red" and index 1 is "green".
const char* const names[] = {"red", "green", nullptr};

// All files share one Values, so a single fail setting steers them all. Each getter fills in its
// value before it returns the outcome, so a failed read has a value at hand that must not reach
// the client.
void createFiles(StyxServer* s, Values* values) {
  ASSERT_TRUE(orlop::createBoolFile(
      s, nullptr, "bool", [](void* c, int* v) { *v = of(c).boolean; return outcome(c); },
      [](void* c, int v) { return store(c, &of(c).boolean, v); }, values));
  ASSERT_TRUE(orlop::createSignedFile(
      s, nullptr, "s32", [](void* c, int32_t* v) { *v = of(c).s32; return outcome(c); },
      [](void* c, int32_t v) { return store(c, &of(c).s32, v); }, values));
  ASSERT_TRUE(orlop::createUnsignedFile(
      s, nullptr, "u32", [](void* c, uint32_t* v) { *v = of(c).u32; return outcome(c); },
      [](void* c, uint32_t v) { return store(c, &of(c).u32, v); }, 0, values));
  ASSERT_TRUE(orlop::createEnumFile(
      s, nullptr, "enum", [](void* c, int* v) { *v = of(c).index; return outcome(c); },
      [](void* c, uint32_t v) { return store(c, &of(c).index, int(v)); }, names, 1, values));
  ASSERT_TRUE(orlop::createFloatFile(
      s, nullptr, "float", [](void* c, float* v) { *v = of(c).number; return outcome(c); },
      [](void* c, float v) { return store(c, &of(c).number, v); }, "%.1f", values));
  ASSERT_TRUE(orlop::createBufferFile(
      s, nullptr, "data",
      [](void* c, uint16_t* length, const uint8_t** bytes) {
        // The length is the room on entry and the byte count on return, so it is only ever
        // lowered, to 4 at most.
        if (*length > sizeof of(c).bytes) *length = sizeof of(c).bytes;
        *bytes = of(c).bytes;
        return outcome(c);
      },
      [](void* c, uint16_t* length, const uint8_t* bytes) {
        // The clamp comes before the copy so that a long write cannot run past the 4 bytes. A
        // failure still lowers the length but copies nothing.
        const int result = outcome(c);
        if (*length > sizeof of(c).bytes) *length = sizeof of(c).bytes;
        if (result >= 0) std::memcpy(of(c).bytes, bytes, *length);
        return result;
      },
      values));
  // Shares the boolean with "bool" but has a null setter; only the stat test uses it.
  ASSERT_TRUE(orlop::createBoolFile(
      s, nullptr, "boolr", [](void* c, int* v) { *v = of(c).boolean; return outcome(c); },
      nullptr, values));
}

class FallibleKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    values.server = &h.server();
    createFiles(&h.server(), &values);
    ASSERT_TRUE(isType(h.attach(1), styx::Rattach));
  }
  // Clunking fid 50 lets the next call use it again. The returned reply outlives the clunk because
  // the harness keeps all replies.
  const Reply* readOnce(const char* name) {
    h.openPath(50, {name}, styx::OREAD);
    const Reply* r = h.read(50, 0, 100);
    h.clunk(50);
    return r;
  }
  const Reply* writeOnce(const char* name, const std::string& text) {
    h.openPath(51, {name}, styx::OWRITE);
    const Reply* r = h.write(51, 0, text);
    h.clunk(51);
    return r;
  }
  Harness h;
  Values values;
};

// In each row the written text differs from the initial value, so a store that should not have
// happened shows up in a later read. The enum is written by name but read as index and name.
const struct {
  const char* name;
  std::string written, readBack, initial;
} KINDS[] = {
    {"bool", "1", "1", "0"},
    {"s32", "-42", "-42", "0"},
    {"u32", "17", "17", "0"},
    {"enum", "green", "1 (green)", "0 (red)"},
    {"float", "2.5", "2.5", "0.0"},
    {"data", "XY", "XYcd", "abcd"},
};

TEST_F(FallibleKinds, SucceedingAccessorsServeAsTheContextFormDoes) {
  for (const auto& k : KINDS) {
    SCOPED_TRACE(k.name);
    const Reply* w = writeOnce(k.name, k.written);
    ASSERT_TRUE(isType(w, styx::Rwrite));
    EXPECT_EQ(w->m.count, k.written.size());
    const Reply* r = readOnce(k.name);
    ASSERT_TRUE(isType(r, styx::Rread));
    EXPECT_EQ(r->data(), k.readBack);
  }
}

// Runs each failure against each kind: the read and the write must both give the expected text,
// and then a read with fail back at 0 must still show the initial value.
TEST_F(FallibleKinds, AFailureIsTheRequestsRerrorAndStoresNothing) {
  const struct {
    int fail;
    const char* text;
    const char* expected;
  } failures[] = {
      {-1, "sensor asleep", "sensor asleep"},
      {-1, nullptr, "i/o error"},
      {orlop::handlerError(orlop::ServerError::Invalid), nullptr, "invalid value"},
      // A getter cannot leave the read unanswered.
      {orlop::READ_NO_REPLY, nullptr, "i/o error"},
  };
  for (const auto& f : failures) {
    for (const auto& k : KINDS) {
      SCOPED_TRACE(std::string(k.name) + " " + f.expected);
      values.fail = f.fail;
      values.text = f.text;
      EXPECT_TRUE(isError(readOnce(k.name), f.expected));
      EXPECT_TRUE(isError(writeOnce(k.name, k.written), f.expected));
      // The getter obeys the same field, so it is cleared before looking at what was stored.
      values.fail = 0;
      const Reply* r = readOnce(k.name);
      ASSERT_TRUE(isType(r, styx::Rread));
      EXPECT_EQ(r->data(), k.initial);
    }
  }
}

TEST_F(FallibleKinds, AMissingSetterLeavesTheFileReadOnly) {
  ASSERT_TRUE(isType(h.walk(1, 60, {"boolr"}), styx::Rwalk));
  const Reply* r = h.stat(60);
  ASSERT_TRUE(isType(r, styx::Rstat));
  styx::DirEntry entry;
  // The stat bytes are unpacked to get at the mode: 0444 has the three read bits and no write bit.
  ASSERT_NE(styx::unpackDirEntry(r->m.stat, r->m.nstat, entry, nullptr, 0), 0);
  EXPECT_EQ(entry.mode, 0444u);
}

}  // namespace
}  // namespace orlop_test

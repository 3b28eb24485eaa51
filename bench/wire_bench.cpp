// Packing and unpacking the messages of a read: Tread out, Rread back.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "wire/styx.h"

namespace {

// Shared by the Tread that asks, the Rread that answers and the checks after the loops. Lengths
// here are 16 bits wide, so the head plus this count must stay below 65536.
constexpr uint16_t READ_COUNT = 1024;

styx::StyxMessage tread() {
  styx::StyxMessage m;
  m.type = styx::Tread;
  m.tag = 1;
  m.fid = 10;
  m.offset = 4096;
  m.count = READ_COUNT;
  return m;
}

// The Rread head followed by its data, as a transport delivers it.
struct PackedRread {
  uint8_t bytes[styx::RREADHEAD + READ_COUNT];
  uint8_t data[READ_COUNT];
  uint16_t length = 0;

  // Packing an Rread yields only its head, so the data is copied in behind it. Any other result
  // leaves length at 0, which both Rread benchmarks report as an error.
  PackedRread() {
    // The pattern runs from 0 to 255 and starts over, four times in 1024 bytes, so data found one
    // byte off fails the comparison in unpackRread.
    for (uint16_t i = 0; i < READ_COUNT; ++i) data[i] = static_cast<uint8_t>(i);
    styx::StyxMessage m;
    m.type = styx::Rread;
    m.tag = 1;
    m.count = READ_COUNT;
    m.data = data;
    const uint16_t head = styx::packMessage(m, bytes, sizeof bytes);
    if (head == styx::RREADHEAD) {
      std::memcpy(bytes + head, data, READ_COUNT);
      length = static_cast<uint16_t>(head + READ_COUNT);
    }
  }
};

void packTread(benchmark::State& state) {
  const styx::StyxMessage m = tread();
  uint8_t buffer[64];
  for (auto _ : state) {
    uint16_t size = styx::packMessage(m, buffer, sizeof buffer);
    benchmark::DoNotOptimize(size);
    // Makes the compiler treat buffer as read, so the packing is not dropped from the loop.
    benchmark::ClobberMemory();
  }
  if (styx::packMessage(m, buffer, sizeof buffer) == 0) state.SkipWithError("Tread did not pack");
}
BENCHMARK(packTread);

void unpackTread(benchmark::State& state) {
  uint8_t packed[64];
  const uint16_t length = styx::packMessage(tread(), packed, sizeof packed);
  if (length == 0) {
    state.SkipWithError("Tread did not pack");
    return;
  }
  // Unpacking works in place; a Tread has no texts to rewrite, so the same
  // bytes serve every round.
  styx::StyxMessage m;
  for (auto _ : state) {
    uint16_t size = styx::unpackMessage(packed, length, m);
    benchmark::DoNotOptimize(size);
    benchmark::DoNotOptimize(m);
  }
  if (styx::unpackMessage(packed, length, m) != length || m.count != READ_COUNT)
    state.SkipWithError("Tread did not unpack");
}
BENCHMARK(unpackTread);

void packRread(benchmark::State& state) {
  // Static, since the library may call a benchmark several times with different round counts; the
  // reference is built once.
  static const PackedRread reference;
  styx::StyxMessage m;
  m.type = styx::Rread;
  m.tag = 1;
  m.count = READ_COUNT;
  m.data = reference.data;
  // Room for the head alone: the data is not copied, so the figure is the cost of the head.
  uint8_t head[styx::RREADHEAD];
  for (auto _ : state) {
    uint16_t size = styx::packMessage(m, head, sizeof head);
    benchmark::DoNotOptimize(size);
    benchmark::ClobberMemory();
  }
  if (reference.length == 0) state.SkipWithError("Rread did not pack");
}
BENCHMARK(packRread);

void unpackRread(benchmark::State& state) {
  static PackedRread packed;
  if (packed.length == 0) {
    state.SkipWithError("Rread did not pack");
    return;
  }
  styx::StyxMessage m;
  for (auto _ : state) {
    uint16_t size = styx::unpackMessage(packed.bytes, packed.length, m);
    benchmark::DoNotOptimize(size);
    benchmark::DoNotOptimize(m);
  }
  // The data is compared last, once the length and count are known to be right.
  if (styx::unpackMessage(packed.bytes, packed.length, m) != packed.length ||
      m.count != READ_COUNT || std::memcmp(m.data, packed.data, READ_COUNT) != 0)
    state.SkipWithError("Rread did not unpack");
}
BENCHMARK(unpackRread);

}  // namespace

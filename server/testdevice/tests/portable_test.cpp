// What a firmware relies on: a fixed memory pool instead of the heap, and a
// largest message size that bounds negotiation and every buffer. Alone in
// its executable, because the pool replaces the process's allocator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/alloc.h"
#include "server/pool.h"
#include "server/testdevice/tests/transcript.h"

namespace {

using transcript::Device;

// The loop drains the pool in 40-byte steps and checks alignment and zero fill on each block.
// Exact block counts are left open because the pool's own bookkeeping takes part of the area.
TEST(MemoryPool, HandsOutZeroFilledAlignedBlocksUntilFull) {
  alignas(64) static unsigned char area[1024 + 3];
  orlop::MemoryPool pool;
  pool.reset(area + 3, 1024);  // a misaligned area loses its first bytes only
  // With an alignof(max_align_t) of 16 this asks for more than 1024 - 32 = 992 usable bytes, so
  // aligning the start may cost little.
  EXPECT_GT(pool.capacity(), 1024u - 2 * alignof(max_align_t));
  std::vector<void*> blocks;
  while (void* p = pool.allocate(40)) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(max_align_t), 0u);
    const auto* bytes = static_cast<unsigned char*>(p);
    EXPECT_TRUE(std::all_of(bytes, bytes + 40, [](unsigned char b) { return b == 0; }));
    // Dirtying the block gives the last check its meaning: a reused block can only read as zero if
    // the pool clears it.
    std::fill_n(static_cast<unsigned char*>(p), 40, 0xAA);
    blocks.push_back(p);
    // Stops the loop should the pool never run dry; 1024 / 40 is 25, so 100 blocks cannot fit.
    ASSERT_LT(blocks.size(), 100u);
  }
  EXPECT_GE(blocks.size(), 10u);
  EXPECT_EQ(pool.peak(), pool.inUse());
  // A size this large would wrap to a small number if a header or rounding were added without a
  // check, so it has to be refused.
  EXPECT_EQ(pool.allocate(SIZE_MAX), nullptr);
  // The pool is full and both neighbours are still in use, so this block is the one gap where
  // another 40 bytes fit.
  pool.release(blocks[1]);
  void* again = pool.allocate(40);
  EXPECT_EQ(again, blocks[1]) << "the freed block is found again";
  EXPECT_EQ(static_cast<unsigned char*>(again)[0], 0) << "and handed out zeroed";
}

TEST(MemoryPool, FreedNeighboursMergeWhateverTheOrder) {
  static unsigned char area[2048];
  // Besides forward and backward, the third order joins block 2 to free space on both sides at the
  // end, and the fourth frees 2, 0 and 4 apart before 1 and 3 close the gaps.
  const std::vector<std::vector<int>> orders = {
      {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {1, 3, 0, 4, 2}, {2, 0, 4, 1, 3}};
  for (const auto& order : orders) {
    orlop::MemoryPool pool;
    pool.reset(area, sizeof area);
    void* blocks[5];
    // The assignment inside the assertion stores the block and checks it in one go.
    for (auto& b : blocks) ASSERT_NE(b = pool.allocate(300), nullptr);
    for (int i : order) pool.release(blocks[i]);
    EXPECT_EQ(pool.inUse(), 0u);
    // The five blocks take at least 1500 of the 2048 bytes, so the untouched tail is at most 548.
    // A request near the full capacity therefore succeeds only when all the pieces have merged.
    EXPECT_NE(pool.allocate(pool.capacity() - 64), nullptr) << "one whole block again";
  }
}

TEST(MemoryPool, IgnoresBlocksItDidNotHandOut) {
  static unsigned char area[512];
  orlop::MemoryPool pool;
  pool.reset(area, sizeof area);
  void* a = pool.allocate(16);
  void* b = pool.allocate(16);
  // Both blocks have the same size, so each accounts for half of this figure, whatever overhead
  // the pool adds.
  const size_t used = pool.inUse();
  int elsewhere = 0;
  pool.release(&elsewhere);
  pool.release(static_cast<unsigned char*>(a) + 8);  // inside a block
  pool.release(nullptr);
  EXPECT_EQ(pool.inUse(), used);
  pool.release(b);
  // If the second release were counted too, the use would fall below half, although block a is
  // still out.
  pool.release(b);  // twice
  EXPECT_EQ(pool.inUse(), used / 2);
  pool.reset(area, 8);  // too small for any block
  EXPECT_EQ(pool.allocate(1), nullptr);
}

// The test device served entirely from a pool: built, used, rebuilt, and
// given back to the last byte.
TEST(DeviceInAPool, BuildsServesAndRebuildsWithoutGrowing) {
  alignas(16) static unsigned char area[12 * 1024];
  orlop::useMemoryPool(area, sizeof area);
  size_t afterFirstBuild = 0;
  {
    // The inner scope destroys the device before the pool's use is read and before the pool is
    // taken away from under it.
    Device device;
    // The fids opened in a round are not clunked, so equal use after each rebuild also shows that
    // the memory behind open fids came back.
    for (int build = 0; build < 20; ++build) {
      ASSERT_TRUE(device.rebuild()) << "build " << build;
      if (build == 0) afterFirstBuild = orlop::memoryPoolUsage().inUse;
      EXPECT_EQ(orlop::memoryPoolUsage().inUse, afterFirstBuild) << "build " << build;
      EXPECT_EQ(device.run("Tattach tag=1 fid=1 afid=NOFID \"nobody\" \"\""), "Rattach tag=1 (80 0 0)");
      EXPECT_EQ(device.run("Twalk tag=1 fid=1 newfid=2 \"util\""), "Rwalk tag=1 nwqid=1 (80 0 10)");
      // Only the reply type is compared here, since this test is about memory and the bytes of
      // dataout are random.
      EXPECT_EQ(device.run("Topen tag=1 fid=2 mode=0").substr(0, 5), "Ropen");
      EXPECT_EQ(device.run("Tread tag=1 fid=2 offset=0 count=512").substr(0, 5), "Rread");
      EXPECT_EQ(device.run("Twalk tag=1 fid=1 newfid=3 \"lg\" \"dataout\""),
                "Rwalk tag=1 nwqid=2 (80 0 5) (0 0 8)");
      EXPECT_EQ(device.run("Topen tag=1 fid=3 mode=0").substr(0, 5), "Ropen");
      EXPECT_EQ(device.run("Tread tag=1 fid=3 offset=0 count=4000").substr(0, 5), "Rread");
    }
  }
  const orlop::PoolUsage usage = orlop::memoryPoolUsage();
  EXPECT_EQ(usage.inUse, 0u);
  EXPECT_LT(usage.peak, sizeof area);
  orlop::useMemoryPool(nullptr, 0);
}

TEST(DeviceInAPool, AnExhaustedPoolGivesCleanErrors) {
  alignas(16) static unsigned char area[16 * 1024];
  orlop::useMemoryPool(area, sizeof area);
  {
    Device device;
    ASSERT_TRUE(device.rebuild());
    // Taking all but 1000 of the free bytes leaves room for the small replies below but not for a
    // 4000-byte read.
    const size_t left = orlop::memoryPoolUsage().size - orlop::memoryPoolUsage().inUse;
    // Leave too little for a large read's buffer.
    void* hog = orlop::allocZeroed(left - 1000);
    ASSERT_NE(hog, nullptr);
    EXPECT_EQ(device.run("Tattach tag=1 fid=1 afid=NOFID \"nobody\" \"\""), "Rattach tag=1 (80 0 0)");
    EXPECT_EQ(device.run("Twalk tag=1 fid=1 newfid=3 \"lg\" \"dataout\""),
              "Rwalk tag=1 nwqid=2 (80 0 5) (0 0 8)");
    EXPECT_EQ(device.run("Topen tag=1 fid=3 mode=0").substr(0, 5), "Ropen");
    EXPECT_EQ(device.run("Tread tag=1 fid=3 offset=0 count=4000"), "Rerror tag=1 \"i/o error\"");
    orlop::releaseMemory(hog);
    // The same read on the same fid now succeeds, so the earlier failure cost one request and
    // neither the fid nor the session.
    EXPECT_EQ(device.run("Tread tag=1 fid=3 offset=0 count=4000").substr(0, 5), "Rread");
  }
  EXPECT_EQ(orlop::memoryPoolUsage().inUse, 0u);
  orlop::useMemoryPool(nullptr, 0);
}

// Kept at file level because the allocator is a plain function with no context argument.
size_t largestAllocation = 0;
void* measuringAllocator(size_t size) {
  // The size is recorded before calloc runs, so a request that fails counts as well.
  largestAllocation = std::max(largestAllocation, size);
  return std::calloc(1, size);
}

TEST(MaxMessage, BoundsNegotiationReadsAndEveryBuffer) {
  Device device;
  device.server().maxMessage = 1024;
  ASSERT_TRUE(device.rebuild());
  EXPECT_EQ(device.server().maxMessage, 1024u) << "a setting, kept by the build";
  // Measuring starts after the build, so the limit checked at the end covers what serving
  // allocates, not the device tree.
  largestAllocation = 0;
  orlop::Allocator previous = orlop::setAllocator(measuringAllocator);
  // Before any Tversion the server already keeps to its size.
  EXPECT_EQ(device.run("Tattach tag=1 fid=1 afid=NOFID \"nobody\" \"\""), "Rattach tag=1 (80 0 0)");
  EXPECT_EQ(device.run("Twalk tag=1 fid=1 newfid=3 \"lg\" \"dataout\""),
            "Rwalk tag=1 nwqid=2 (80 0 5) (0 0 8)");
  // The iounit is the message size less 24 bytes: 1024 - 24 = 1000 here, and 300 - 24 = 276
  // further down.
  EXPECT_EQ(device.run("Topen tag=1 fid=3 mode=0"), "Ropen tag=1 (0 0 8) iounit=1000");
  device.run("Tread tag=1 fid=3 offset=0 count=65535");
  ASSERT_EQ(device.replies().size(), 1u);
  // The count of 65535 is cut to what fits. An Rread has 11 bytes before its data, so 1013 data
  // bytes fill the 1024 exactly.
  EXPECT_EQ(device.replies()[0].size(), 1024u);
  EXPECT_EQ(device.run("Tversion tag=7 msize=8192 \"9P2000\""),
            "Rversion tag=7 msize=1024 \"9P2000\"");
  EXPECT_EQ(device.run("Tversion tag=7 msize=300 \"9P2000\""),
            "Rversion tag=7 msize=300 \"9P2000\"");
  // A Tversion starts a new session and drops the old fids, which is why fid 1 can be attached
  // again.
  EXPECT_EQ(device.run("Tattach tag=1 fid=1 afid=NOFID \"nobody\" \"\""), "Rattach tag=1 (80 0 0)");
  EXPECT_EQ(device.run("Topen tag=1 fid=1 mode=0"), "Ropen tag=1 (80 0 0) iounit=276");
  device.run("Tread tag=1 fid=1 offset=0 count=65535");
  ASSERT_EQ(device.replies().size(), 1u);
  // This may be shorter than the limit because a directory read returns whole entries only.
  EXPECT_LE(device.replies()[0].size(), 300u);
  orlop::setAllocator(previous);
  EXPECT_LE(largestAllocation, 1024u);
}

TEST(MaxMessage, OutsideTheProtocolsRangeIsHeldWithinIt) {
  // Zero stands for the largest size, 100 is raised to the minimum of 256, and 100000 is lowered
  // to 65535; values in between stay as they are.
  const struct {
    uint32_t setting, effective;
  } cases[] = {{0, 65535}, {100, 256}, {256, 256}, {2048, 2048}, {100000, 65535}};
  for (const auto& c : cases) {
    orlop::StyxServer server;
    server.maxMessage = c.setting;
    EXPECT_EQ(orlop::serverMaxMessage(&server), c.effective) << c.setting;
  }
}

}  // namespace

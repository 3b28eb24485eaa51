// Servers side by side, rebuilding and releasing, node creation, and every
// request path that runs out of memory.
#include <string>

#include "server/alloc.h"
#include "server/tests/harness.h"

namespace orlop_test {
namespace {

int sinkCalls = 0;
int countingSink(StyxServer*, uint16_t, const uint8_t*, uint16_t, const uint8_t*) {
  return ++sinkCalls;
}
int releasedDevices = 0;
// Needs server->device still set when it is called, so the server must run this hook before it
// clears the pointer.
void releaseDevice(StyxServer* server) {
  ++releasedDevices;
  orlop::releaseMemory(server->device);
}

// Both sides use the same fid numbers, so any table or tree shared between servers would show. At
// the end each holds only its root fid: one has clunked fid 2, and the failed walk in two created
// none.
TEST(Lifecycle, ServersLiveSideBySide) {
  Harness one, two;
  ASSERT_TRUE(orlop::createDirectory(&one.server(), nullptr, "only-in-one"));
  ASSERT_TRUE(isType(one.attach(1), styx::Rattach));
  ASSERT_TRUE(isType(two.attach(1), styx::Rattach));
  ASSERT_TRUE(isType(one.walk(1, 2, {"only-in-one"}), styx::Rwalk));
  EXPECT_TRUE(isError(two.walk(1, 2, {"only-in-one"}), orlop::ERR_NOT_FOUND));
  EXPECT_TRUE(isType(one.clunk(2), styx::Rclunk));
  EXPECT_EQ(one.server().fidCount, 1u);
  EXPECT_EQ(two.server().fidCount, 1u);
}

// The second serverInit runs without a release in between and must free the old tree, fids and
// device itself. Session state such as msize goes back to its default.
TEST(Lifecycle, InitAgainReleasesTreeFidsAndDevice) {
  StyxServer s;
  ASSERT_EQ(orlop::serverInit(&s, nullptr, countingSink, nullptr), 0);
  orlop::StyxNode* d = orlop::createDirectory(&s, nullptr, "d");
  ASSERT_TRUE(orlop::createTextFile(&s, d, "t", "text"));
  // Puts a fid in the table without a client, so that there is one to release.
  ASSERT_TRUE(orlop::fidCreate(&s, d, 3, d->entry.qid));
  s.device = orlop::allocZeroed(64);
  s.releaseDevice = releaseDevice;
  s.fidLimit = 5;
  s.msize = 1000;
  releasedDevices = 0;

  int context = 0;
  ASSERT_EQ(orlop::serverInit(&s, nullptr, countingSink, &context), 0);
  EXPECT_EQ(releasedDevices, 1);
  EXPECT_EQ(s.device, nullptr);
  EXPECT_EQ(s.releaseDevice, nullptr);
  EXPECT_EQ(s.fids, nullptr);
  EXPECT_EQ(s.fidCount, 0u);
  EXPECT_EQ(s.context, &context);
  EXPECT_EQ(s.msize, styx::MAXMESSAGE);
  EXPECT_EQ(s.fidLimit, 5u) << "the caller's limit is configuration, not session state";
  ASSERT_NE(s.root, nullptr);
  EXPECT_EQ(s.root->entry.qid.path, 0u);
  EXPECT_EQ(s.root->firstChild, nullptr);
  // The new root took path 0, so numbering starts again at 1.
  EXPECT_EQ(s.nextPath, 1u);

  orlop::serverRelease(&s);
  // Releasing twice must be harmless: the first call has to leave nothing that the second would
  // free again.
  orlop::serverRelease(&s);
  EXPECT_EQ(releasedDevices, 1);
  EXPECT_EQ(s.root, nullptr);
  // Released, the server refuses new nodes rather than growing a rootless tree.
  EXPECT_EQ(orlop::createDirectory(&s, nullptr, "x"), nullptr);
  // A server that was never initialised can be released too, which relies on the state its
  // construction leaves.
  StyxServer fresh;
  orlop::serverRelease(&fresh);
}

// A null parent means the root. Names need only be unique within one directory, so "d" may hold a
// file called "d". Paths are not reused after a failed creation: d gets 1, the refused duplicate
// uses up 2 and the file gets 3.
TEST(Nodes, CreationRulesAndPaths) {
  Harness h;
  StyxServer* s = &h.server();
  orlop::StyxNode* d = orlop::createDirectory(s, nullptr, "d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->entry.qid.path, 1u);
  EXPECT_EQ(d->entry.mode, styx::DMDIR | 0555);
  EXPECT_EQ(d->parent, h.root());
  EXPECT_EQ(orlop::createDirectory(s, nullptr, "d"), nullptr) << "duplicate name";
  orlop::StyxNode* file = orlop::createTextFile(s, d, "d", "same name, other parent");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->entry.qid.path, 3u) << "the refused creation used up path 2";
  EXPECT_EQ(orlop::createNode(s, file, false, "child", nullptr, nullptr), nullptr)
      << "a file has no children";
  EXPECT_EQ(orlop::createNode(s, nullptr, false, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(orlop::createNode(s, nullptr, false, "", nullptr, nullptr), nullptr);
  EXPECT_EQ(orlop::createNode(nullptr, nullptr, false, "x", nullptr, nullptr), nullptr);
  orlop::StyxNode* later = orlop::createDirectory(s, nullptr, "later");
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(h.root()->firstChild, later) << "newest first";
  EXPECT_EQ(later->nextSibling, d);
  // Nodes are filed by path modulo 32.
  EXPECT_EQ(h.server().index[later->entry.qid.path % orlop::INDEX_BUCKETS], later);
}

// Fails the allocation numbered failAt (counting from 1) after arming.
int allocations = 0;
// Only this one allocation fails and the later ones succeed. A number higher than the code under
// test reaches makes nothing fail.
int failAt = 0;
void* failingAllocator(size_t size) {
  if (++allocations == failAt) return nullptr;
  return std::calloc(1, size);
}

// Everything a test needs is created with the normal allocator first, so the count covers only the
// request under test. The directory d gets path 1 and the text file t path 2.
class OutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = orlop::createDirectory(&h.server(), nullptr, "d");
    ASSERT_TRUE(orlop::createTextFile(&h.server(), nullptr, "t", "some text"));
    ASSERT_TRUE(isType(h.attach(1), styx::Rattach));
  }
  // The allocator is global, so it is restored even when a test stops early; otherwise the next
  // test would inherit the failure.
  void TearDown() override { orlop::setAllocator(nullptr); }
  // Restarts the count, so n is relative to this call and each request to be failed needs arming
  // again.
  void failAllocation(int n) {
    allocations = 0;
    failAt = n;
    orlop::setAllocator(failingAllocator);
  }
  Harness h;
  orlop::StyxNode* dir = nullptr;
};

// Fid 5 is a bystander that must keep pointing at t, path 2. Both forms of walk are tried, one by
// name and one without names that only copies the fid. The final count of 2 is fids 1 and 5.
TEST_F(OutOfMemory, WalkLeavesTheTableAsItWas) {
  ASSERT_TRUE(isType(h.walk(1, 5, {"t"}), styx::Rwalk));
  failAllocation(1);
  EXPECT_TRUE(isError(h.walk(1, 6, {"d"}), orlop::ERR_NO_MEMORY));
  failAllocation(1);
  EXPECT_TRUE(isError(h.walk(1, 6, {}), orlop::ERR_NO_MEMORY));
  orlop::setAllocator(nullptr);
  EXPECT_EQ(orlop::fidFind(&h.server(), 5)->qid.path, 2u);
  EXPECT_EQ(orlop::fidFind(&h.server(), 6), nullptr);
  EXPECT_EQ(h.server().fidCount, 2u);
}

TEST_F(OutOfMemory, AttachLeavesTheTableAsItWas) {
  ASSERT_TRUE(isType(h.walk(1, 5, {}), styx::Rwalk));
  failAllocation(1);
  EXPECT_TRUE(isError(h.attach(7), orlop::ERR_NO_MEMORY));
  orlop::setAllocator(nullptr);
  EXPECT_EQ(orlop::fidFind(&h.server(), 7), nullptr);
  EXPECT_EQ(h.server().fidCount, 2u);
}

// A stat makes two allocations. Failing each in turn must give the error, and arming the third
// changes nothing, which shows there are no more than two.
TEST_F(OutOfMemory, StatAnswersOutOfMemoryForEitherBuffer) {
  for (int n : {1, 2}) {
    failAllocation(n);
    EXPECT_TRUE(isError(h.stat(1), orlop::ERR_NO_MEMORY)) << "allocation " << n;
  }
  failAllocation(3);
  EXPECT_TRUE(isType(h.stat(1), styx::Rstat));
}

// Unlike walk, attach and stat, a directory read reports lack of memory as ERR_IO. The fid is
// opened before arming, so the failure falls in the read itself.
TEST_F(OutOfMemory, DirectoryReadIsAnIoError) {
  h.openPath(2, {"d"}, styx::OREAD);
  failAllocation(1);
  EXPECT_TRUE(isError(h.read(2, 0, 512), orlop::ERR_IO));
}

TEST_F(OutOfMemory, LargeRepliesFallBackToTheError) {
  // An Rwalk of 16 qids is too large for the stack buffer.
  StyxMessage m;
  m.type = styx::Twalk;
  m.fid = 1;
  // Walking a fid onto itself needs no new fid, so the first allocation is the one for the reply.
  // Each "." stays in the root, so all the steps succeed and the reply has its full size: 9 bytes
  // plus 16 qids of 13, or 217.
  m.newfid = 1;
  for (m.nwname = 0; m.nwname < styx::MAXWELEM; ++m.nwname) m.wname[m.nwname] = ".";
  failAllocation(1);
  EXPECT_TRUE(isError(h.send(m), orlop::ERR_NO_MEMORY));
}

TEST_F(OutOfMemory, ConstructorsLeaveNothingBehind) {
  // A kind makes its block, then its node; failing either must not leak
  // (the sanitizer build checks) and must return null. Duplicate names
  // release the block as well.
  static const char* const names[] = {"a", nullptr};
  using Make = orlop::StyxNode* (*)(StyxServer*, orlop::StyxNode*);
  const struct {
    Make make;
    // How many allocations a successful creation makes. A directory has no block of its own, only
    // the node.
    int allocations;
  } makers[] = {
      {[](StyxServer* s, orlop::StyxNode* p) { return orlop::createTextFile(s, p, "n", "x"); }, 2},
      {[](StyxServer* s, orlop::StyxNode* p) {
         return orlop::createBoolFile(s, p, "n", [] { return 1; }, nullptr);
       }, 2},
      {[](StyxServer* s, orlop::StyxNode* p) {
         return orlop::createBufferFile(s, p, "n", [](uint16_t*, const uint8_t**) {}, nullptr);
       }, 2},
      {[](StyxServer* s, orlop::StyxNode* p) {
         return orlop::createSignedFile(s, p, "n", [] { return 1; }, nullptr);
       }, 2},
      {[](StyxServer* s, orlop::StyxNode* p) {
         return orlop::createUnsignedFile(s, p, "n", [] { return 1u; }, nullptr, 0);
       }, 2},
      {[](StyxServer* s, orlop::StyxNode* p) {
         // The lambda can use names without a capture because the array is static; a capture would
         // stop it converting to Make.
         return orlop::createEnumFile(s, p, "n", [] { return 0; }, nullptr, names, 1);
       }, 2},
      {[](StyxServer* s, orlop::StyxNode* p) {
         return orlop::createFloatFile(s, p, "n", [] { return 1.0f; }, nullptr, "%f");
       }, 2},
      {[](StyxServer* s, orlop::StyxNode* p) { return orlop::createDirectory(s, p, "n"); }, 1},
  };
  // One name for each maker, so a new entry in makers needs another one here.
  static const char* const parents[] = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"};
  int i = 0;
  for (const auto& m : makers) {
    SCOPED_TRACE(i);
    orlop::StyxNode* parent = orlop::createDirectory(&h.server(), nullptr, parents[i++]);
    ASSERT_NE(parent, nullptr);
    // Fails each allocation of the constructor in turn, the block first and then the node.
    for (int n = 1; n <= m.allocations; ++n) {
      failAllocation(n);
      EXPECT_EQ(m.make(&h.server(), parent), nullptr) << "allocation " << n;
    }
    orlop::setAllocator(nullptr);
    // No half-built node may stay linked to the parent. The creation that follows also shows that
    // the failed attempts did not occupy the name.
    EXPECT_EQ(parent->firstChild, nullptr);
    ASSERT_NE(m.make(&h.server(), parent), nullptr);
    EXPECT_EQ(m.make(&h.server(), parent), nullptr);
  }
}

// This test has no fixture to restore the allocator, so it does so itself before the second init.
// A failed init must leave the server in a state from which it can be initialised again.
TEST(OutOfMemoryInit, InitReportsIt) {
  StyxServer s;
  allocations = 0;
  failAt = 1;
  orlop::setAllocator(failingAllocator);
  EXPECT_EQ(orlop::serverInit(&s, nullptr, countingSink, nullptr), -1);
  orlop::setAllocator(nullptr);
  EXPECT_EQ(s.root, nullptr);
  EXPECT_EQ(orlop::serverInit(&s, nullptr, countingSink, nullptr), 0);
  orlop::serverRelease(&s);
}

}  // namespace
}  // namespace orlop_test

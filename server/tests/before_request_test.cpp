// The hook for what was built into a server runs as each request begins,
// before anything of the request is looked at, and goes with the device.
#include "server/tests/harness.h"

namespace orlop_test {
namespace {

int calls = 0;
orlop::StyxNode* switched = nullptr;

// Switches the file off before the request that finds it, as a device whose
// permissions change elsewhere does.
void offBeforeEachRequest(orlop::StyxServer*) {
  ++calls;
  if (switched != nullptr) orlop::setNodeAccess(switched, 0, -1);
}

int readNothing(orlop::StyxFid* fid, uint16_t, uint32_t) { return orlop::replyRead(fid, 0, nullptr); }
const orlop::NodeHandlers READABLE = {readNothing, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(BeforeRequest, RunsFirstForEveryRequestAndGoesWithTheDevice) {
  Harness h;
  switched = orlop::createNode(&h.server(), nullptr, false, "f", &READABLE, nullptr);
  ASSERT_TRUE(switched);
  calls = 0;
  h.server().beforeRequest = offBeforeEachRequest;
  ASSERT_TRUE(isType(h.attach(1), styx::Rattach));
  ASSERT_TRUE(isType(h.walk(1, 2, {"f"}), styx::Rwalk));
  EXPECT_TRUE(isError(h.open(2, styx::OREAD), "permission denied"));
  EXPECT_EQ(calls, 3);
  orlop::serverRelease(&h.server());
  EXPECT_EQ(h.server().beforeRequest, nullptr);
  switched = nullptr;
}

}  // namespace
}  // namespace orlop_test

// A handler that fails with a text of its own: the Rerror carries that text
// for that one request, and the server's own text otherwise.
#include <string>

#include "server/tests/harness.h"

namespace orlop_test {
namespace {

// Whether each handler refuses, and with what.
const char* refuseWith = nullptr;

// The text is set first and the failure returned after it. With refuseWith null only the -1 is
// left, and the server picks its own text.
int fail(orlop::StyxServer* server) {
  if (refuseWith != nullptr) orlop::refuseRequest(server, refuseWith);
  return -1;
}

int readFails(orlop::StyxFid* fid, uint16_t, uint32_t) { return fail(fid->server); }
int writeFails(orlop::StyxFid* fid, uint16_t*, const uint8_t*, uint32_t) {
  return fail(fid->server);
}
int openFails(orlop::StyxFid* fid, uint16_t*, uint8_t mode) {
  // Fails only with OTRUNC, so the test can open "f" plainly for its read and write cases and
  // still get a refused open from the same node.
  return (mode & styx::OTRUNC) != 0 ? fail(fid->server) : 0;
}
// truncateFails is handed a node, not a fid, so it finds the server through this pointer.
orlop::StyxServer* truncating = nullptr;
int truncateFails(orlop::StyxNode*) { return fail(truncating); }
// Names a text but succeeds: the text must not reach a later failure.
int readSucceedsAfterRefusing(orlop::StyxFid* fid, uint16_t, uint32_t) {
  orlop::refuseRequest(fid->server, "stale");
  return orlop::replyRead(fid, 0, nullptr);
}

const orlop::NodeHandlers FAILING = {readFails, writeFails, openFails, nullptr, nullptr,
                                     truncateFails};
const orlop::NodeHandlers LENIENT = {readSucceedsAfterRefusing, nullptr, nullptr, nullptr, nullptr,
                                     nullptr};

class RefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(orlop::createNode(&h.server(), nullptr, false, "f", &FAILING, nullptr));
    ASSERT_TRUE(orlop::createNode(&h.server(), nullptr, false, "g", &LENIENT, nullptr));
    // Each test has a Harness of its own, so the pointer must be set again every time.
    truncating = &h.server();
  }
  Harness h;
};

TEST_F(RefusalTest, EachHandlerKindCarriesItsTextOrTheServersOwn) {
  struct Case {
    const char* text;
    const char *read, *write, *open, *truncate;
  };
  const Case cases[] = {
      {"No space left on device", "No space left on device", "No space left on device",
       "No space left on device", "No space left on device"},
      {nullptr, "i/o error", "i/o error", "cannot open", "i/o error"},
  };
  for (const Case& c : cases) {
    refuseWith = c.text;
    h.openPath(2, {"f"}, styx::ORDWR);
    EXPECT_TRUE(isError(h.read(2, 0, 10), c.read));
    EXPECT_TRUE(isError(h.write(2, 0, "x"), c.write));
    ASSERT_TRUE(isType(h.walk(1, 3, {"f"}), styx::Rwalk));
    EXPECT_TRUE(isError(h.open(3, styx::OWRITE | styx::OTRUNC), c.open));
    // Only the length is changed, so the wstat asks for a truncation and nothing else. The length
    // is 8 bytes at offset 33, after size 2, type 2, dev 4, qid 13, mode 4 and two times of 4
    // each.
    std::vector<uint8_t> empty = untouchedEntry();
    std::fill(empty.begin() + 33, empty.begin() + 41, 0);  // length 0
    EXPECT_TRUE(isError(h.wstat(2, empty), c.truncate));
    // Both fids exist even after the refused open of fid 3, and the next case needs the numbers
    // free.
    h.clunk(2);
    h.clunk(3);
  }
}

TEST_F(RefusalTest, AnUnusedTextDoesNotReachALaterRequest) {
  refuseWith = nullptr;
  h.openPath(2, {"g"}, styx::OREAD);
  EXPECT_TRUE(isType(h.read(2, 0, 10), styx::Rread));
  h.openPath(3, {"f"}, styx::OREAD);
  // With refuseWith null this failure names no text, so a "stale" kept from the read of "g" would
  // show up here.
  EXPECT_TRUE(isError(h.read(3, 0, 10), "i/o error"));
}

}  // namespace
}  // namespace orlop_test

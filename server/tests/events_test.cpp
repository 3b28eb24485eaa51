// The events file: every open fid gets every event after its open, whole,
// waiting when there is none, told how many it lost when it falls behind.
#include <algorithm>
#include <string>
#include <vector>

#include "server/tests/harness.h"

namespace {

using orlop_test::Harness;
using orlop_test::Reply;
using styx::StyxMessage;

class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    node = orlop::createEventsFile(&h.server(), nullptr, "events", 4, 8);
    ASSERT_NE(node, nullptr);
  }
  int post(const std::string& event) {
    return orlop::postEvent(node, reinterpret_cast<const uint8_t*>(event.data()),
                            static_cast<uint16_t>(event.size()));
  }
  // The replies of one Tread (none while it is held).
  std::vector<const Reply*> read(uint16_t tag, uint32_t fid, uint32_t count) {
    StyxMessage m;
    m.type = styx::Tread;
    m.tag = tag;
    m.fid = fid;
    m.count = count;
    return h.sendAll(m);
  }
  std::string readNow(uint32_t fid, uint32_t count = 100) {
    const auto replies = read(7, fid, count);
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? "<held>" : replies[0]->isError() ? replies[0]->error() : replies[0]->data();
  }

  Harness h;
  orlop::StyxNode* node = nullptr;
};

TEST_F(Events, ReadWaitsForTheNextPostAndGetsOnlyEventsAfterItsOpen) {
  ASSERT_EQ(post("early\n"), 0);
  h.openPath(2, {"events"}, styx::OREAD);
  EXPECT_TRUE(read(5, 2, 100).empty());
  const size_t before = h.replyCount();
  ASSERT_EQ(post("one\n"), 0);
  const auto answered = h.repliesFrom(before);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0]->m.tag, 5);
  EXPECT_EQ(answered[0]->data(), "one\n");
  EXPECT_EQ(orlop::eventsPosted(node), 2u);
}

TEST_F(Events, WholeEventsAsManyAsFitTheCount) {
  h.openPath(2, {"events"}, styx::OREAD);
  for (const char* e : {"aa\n", "bbb\n", "c\n"}) ASSERT_EQ(post(e), 0);
  EXPECT_EQ(readNow(2, 7), "aa\nbbb\n");  // "c\n" would not fit whole
  EXPECT_EQ(readNow(2, 7), "c\n");
  ASSERT_EQ(post("long..\n"), 0);
  EXPECT_EQ(readNow(2, 3), "lon");  // one event alone is cut, not left to block the queue
  EXPECT_EQ(read(8, 2, 100).size(), 0u);
}

TEST_F(Events, SlowReaderIsToldWhatItLostWhileAFastOneLosesNothing) {
  h.openPath(2, {"events"}, styx::OREAD);
  h.openPath(3, {"events"}, styx::OREAD);
  std::string fast;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(post("e" + std::to_string(i) + "\n"), 0);
    fast += readNow(3);
  }
  EXPECT_EQ(fast, "e0\ne1\ne2\ne3\ne4\ne5\ne6\ne7\ne8\ne9\n");
  EXPECT_EQ(readNow(2), "lost 6 events\ne6\ne7\ne8\ne9\n");
  EXPECT_TRUE(read(9, 2, 100).empty());
}

TEST_F(Events, EveryHeldReaderIsAnsweredByOnePost) {
  h.openPath(2, {"events"}, styx::OREAD);
  h.openPath(3, {"events"}, styx::OREAD);
  read(20, 2, 100);
  read(21, 2, 100);  // the second on one fid waits for a later event
  read(22, 3, 100);
  size_t before = h.replyCount();
  ASSERT_EQ(post("x\n"), 0);
  std::vector<std::string> got;
  for (const Reply* r : h.repliesFrom(before)) got.push_back(std::to_string(r->m.tag) + r->data());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"20x\n", "22x\n"}));
  before = h.replyCount();
  ASSERT_EQ(post("y\n"), 0);
  ASSERT_EQ(h.repliesFrom(before).size(), 1u);
  EXPECT_EQ(h.repliesFrom(before)[0]->m.tag, 21);
}

// A burst kept only in part: the held reader is answered once, after the
// whole burst is in, and with the skipped events counted as lost rather
// than read from stale slots.
TEST_F(Events, BurstWithSkippedEventsAnswersHeldReadsWithTheLossCounted) {
  ASSERT_EQ(post("old1\n"), 0);  // slots that must not be read again
  h.openPath(2, {"events"}, styx::OREAD);
  h.openPath(3, {"events"}, styx::OREAD);
  EXPECT_TRUE(read(5, 2, 100).empty());
  const std::vector<std::string> kept = {"k1\n", "k2\n", "k3\n", "k4\n"};
  std::vector<const uint8_t*> data;
  std::vector<uint16_t> lengths;
  for (const std::string& e : kept) {
    data.push_back(reinterpret_cast<const uint8_t*>(e.data()));
    lengths.push_back(static_cast<uint16_t>(e.size()));
  }
  const size_t before = h.replyCount();
  ASSERT_EQ(orlop::postEvents(node, 3, data.data(), lengths.data(), 4), 0);
  const auto answered = h.repliesFrom(before);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0]->data(), "lost 3 events\nk1\nk2\nk3\nk4\n");
  EXPECT_EQ(readNow(3), "lost 3 events\nk1\nk2\nk3\nk4\n");
  EXPECT_EQ(orlop::eventsPosted(node), 8u);
  // Fewer kept than the depth would leave skipped slots to be read.
  EXPECT_EQ(orlop::postEvents(node, 1, data.data(), lengths.data(), 3), -1);
  const uint16_t empty = 0;
  EXPECT_EQ(orlop::postEvents(node, 0, data.data(), &empty, 1), -1);
  EXPECT_EQ(orlop::eventsPosted(node), 8u);
}

TEST_F(Events, RefusedPostsQueueNothing) {
  EXPECT_EQ(post(""), -1);
  EXPECT_EQ(post("123456789"), -1);  // longer than the event size
  EXPECT_EQ(orlop::postEvent(h.root(), reinterpret_cast<const uint8_t*>("a"), 1), -1);
  EXPECT_EQ(orlop::postEvent(nullptr, nullptr, 0), -1);
  EXPECT_EQ(orlop::eventsPosted(node), 0u);
  EXPECT_EQ(orlop::createEventsFile(&h.server(), nullptr, "none", 0, 8), nullptr);
}

TEST_F(Events, ListedReadOnlyAndUnwritable) {
  h.openPath(2, {"events"}, styx::OREAD);
  h.walk(1, 3, {"events"});
  EXPECT_TRUE(orlop_test::isError(h.open(3, styx::OWRITE), "permission denied"));
}

}  // namespace

// Held reads: answered later, flushed, ended with their fid or session, and
// bounded; other requests go on while one waits.
#include <string>
#include <vector>

#include "server/tests/harness.h"

namespace {

using orlop_test::Harness;
using orlop_test::Reply;
using styx::StyxMessage;

std::vector<uint32_t> tickets;   // held by the handler, in order
std::vector<uint32_t> cancelled; // told to the cancel hook

void onCancel(orlop::StyxFid*, uint32_t ticket, void*) { cancelled.push_back(ticket); }

int holdEveryRead(orlop::StyxFid* fid, uint16_t, uint32_t) {
  uint32_t ticket = 0;
  const int result = orlop::holdRead(fid, &ticket, onCancel, nullptr);
  if (result == orlop::READ_HELD) tickets.push_back(ticket);
  return result;
}

const orlop::NodeHandlers HOLDING = {holdEveryRead, nullptr, nullptr, nullptr, nullptr, nullptr};

class Held : public ::testing::Test {
 protected:
  void SetUp() override {
    tickets.clear();
    cancelled.clear();
    ASSERT_NE(orlop::createNode(&h.server(), nullptr, false, "wait", &HOLDING, nullptr), nullptr);
    ASSERT_NE(orlop::createTextFile(&h.server(), nullptr, "text", "hi"), nullptr);
    h.openPath(2, {"wait"}, styx::OREAD);
    h.openPath(3, {"text"}, styx::OREAD);
  }

  std::vector<const Reply*> read(uint16_t tag, uint32_t fid, uint32_t count = 100) {
    StyxMessage m;
    m.type = styx::Tread;
    m.tag = tag;
    m.fid = fid;
    m.count = count;
    return h.sendAll(m);
  }
  std::vector<const Reply*> request(uint8_t type, uint16_t tag, uint32_t fid, uint16_t oldtag = 0) {
    StyxMessage m;
    m.type = type;
    m.tag = tag;
    m.fid = fid;
    m.oldtag = oldtag;
    return h.sendAll(m);
  }

  Harness h;
};

// One step of a session and the replies it brings, as "tag:type" or
// "tag:error text" or "tag:Rread data".
struct Step {
  const char* action;  // read N fid | flush N old | clunk N fid | stat N fid | answer I data
  uint16_t tag;
  uint32_t arg;
  const char* data;
  std::vector<std::string> replies;
};

std::string describe(const Reply* r) {
  std::string s = std::to_string(r->m.tag) + ":";
  if (r->isError()) return s + r->error();
  if (r->m.type == styx::Rread) return s + "Rread " + r->data();
  return s + std::to_string(r->m.type);
}

TEST_F(Held, TranscriptOfHeldReadsAmongOtherRequests) {
  const std::string rflush = std::to_string(styx::Rflush);
  const std::string rstat = std::to_string(styx::Rstat);
  const std::string rclunk = std::to_string(styx::Rclunk);
  const std::vector<Step> steps = {
      {"read", 10, 2, "", {}},                     // held: nothing yet
      {"read", 11, 3, "", {"11:Rread hi"}},        // another file is served meanwhile
      {"stat", 12, 2, "", {"12:" + rstat}},        // and the waiting fid itself
      {"answer", 0, 0, "later", {"10:Rread later"}},
      {"answer", 0, 0, "again", {}},               // one answer per held read
      {"read", 13, 2, "", {}},
      {"flush", 14, 13, "", {"14:" + rflush}},     // cancelled, its reply never sent
      {"answer", 1, 0, "late", {}},
      {"flush", 15, 99, "", {"15:" + rflush}},     // a tag not held still gets Rflush
      {"read", 16, 2, "", {}},
      {"read", 17, 2, "", {}},                     // two on one fid
      {"clunk", 18, 2, "", {"16:interrupted", "17:interrupted", "18:" + rclunk}},
      {"answer", 2, 0, "gone", {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.action) + " " + std::to_string(s.tag));
    std::vector<const Reply*> got;
    const std::string action = s.action;
    if (action == "read") got = read(s.tag, s.arg);
    if (action == "flush") got = request(styx::Tflush, s.tag, 0, static_cast<uint16_t>(s.arg));
    if (action == "clunk") got = request(styx::Tclunk, s.tag, s.arg);
    if (action == "stat") got = request(styx::Tstat, s.tag, s.arg);
    if (action == "answer") {
      const size_t before = h.replyCount();
      ASSERT_LT(s.tag, tickets.size());
      const std::string data = s.data;
      orlop::answerHeld(&h.server(), tickets[s.tag], static_cast<uint16_t>(data.size()),
                        reinterpret_cast<const uint8_t*>(data.data()));
      got = h.repliesFrom(before);
    }
    std::vector<std::string> seen;
    for (const Reply* r : got) seen.push_back(describe(r));
    EXPECT_EQ(seen, s.replies);
  }
  // The flushed read and the two clunked ones were cancelled; the answered one was not.
  ASSERT_EQ(tickets.size(), 4u);
  EXPECT_EQ(cancelled, (std::vector<uint32_t>{tickets[1], tickets[2], tickets[3]}));
}

TEST_F(Held, AnswerIsCutToTheCountAskedAndStaleTicketsFindNothing) {
  read(20, 2, 3);
  ASSERT_EQ(tickets.size(), 1u);
  uint16_t count = 0;
  EXPECT_EQ(orlop::heldFid(&h.server(), tickets[0], &count), orlop::fidFind(&h.server(), 2));
  EXPECT_EQ(count, 3);
  const size_t before = h.replyCount();
  EXPECT_EQ(orlop::answerHeld(&h.server(), tickets[0], 6, reinterpret_cast<const uint8_t*>("abcdef")), 0);
  ASSERT_EQ(h.repliesFrom(before).size(), 1u);
  EXPECT_EQ(h.repliesFrom(before)[0]->data(), "abc");
  EXPECT_EQ(orlop::answerHeld(&h.server(), tickets[0], 1, reinterpret_cast<const uint8_t*>("x")), -3);
  EXPECT_EQ(orlop::refuseHeld(&h.server(), tickets[0], "no"), -3);
  EXPECT_EQ(orlop::answerHeld(&h.server(), 0, 0, nullptr), -3);
  EXPECT_EQ(orlop::heldFid(&h.server(), tickets[0], nullptr), nullptr);
}

TEST_F(Held, RefusedHeldReadCarriesTheText) {
  read(21, 2);
  const size_t before = h.replyCount();
  EXPECT_EQ(orlop::refuseHeld(&h.server(), tickets.at(0), "sensor gone"), 0);
  ASSERT_EQ(h.repliesFrom(before).size(), 1u);
  EXPECT_EQ(describe(h.repliesFrom(before)[0]), "21:sensor gone");
}

TEST_F(Held, BeyondTheBoundTheReadFailsAndTheHeldOnesStay) {
  h.server().heldLimit = 2;
  EXPECT_TRUE(read(30, 2).empty());
  EXPECT_TRUE(read(31, 2).empty());
  const auto refused = read(32, 2);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(describe(refused[0]), "32:too many held requests");
  // A flushed one frees its place.
  request(styx::Tflush, 33, 0, 30);
  EXPECT_TRUE(read(34, 2).empty());
  EXPECT_EQ(tickets.size(), 3u);
}

TEST_F(Held, EndedSessionCancelsItsHeldReadsWithoutReplies) {
  read(40, 2);
  read(41, 2);
  const size_t before = h.replyCount();
  ASSERT_TRUE(orlop_test::isType(h.version(8192, "9P2000", 42), styx::Rversion));
  EXPECT_EQ(h.replyCount(), before + 1);  // the Rversion alone
  EXPECT_EQ(cancelled.size(), 2u);
  EXPECT_EQ(orlop::answerHeld(&h.server(), tickets.at(0), 0, nullptr), -3);
}

TEST_F(Held, ReleasedServerCancelsItsHeldReads) {
  read(50, 2);
  orlop::serverRelease(&h.server());
  EXPECT_EQ(cancelled, tickets);
  EXPECT_EQ(orlop::serverInit(&h.server(), nullptr, nullptr, nullptr), 0);
}

}  // namespace

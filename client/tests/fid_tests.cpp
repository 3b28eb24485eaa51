// Fid numbers: handed out from 10 to 32760, never one a live handle holds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "client/tests/test_connections.h"
#include "client/vireo.h"
#include "transport/local_connection.h"

namespace {

class Fids : public ::testing::Test {
 protected:
  Fids() : recording(local), client(&recording) {}

  // Hands out and gives back numbers up to and including fid (not held).
  void handOutThrough(uint32_t fid) {
    for (;;) {
      const uint32_t next = client.nextFid();
      client.releaseFid(next);
      if (next == fid) return;
    }
  }

  LocalConnection local;
  vireotest::RecordingConnection recording;
  vireo::Client client;
};

TEST_F(Fids, HandlesTakeSuccessiveNumbersAndWrapAfterTheLast) {
  vireo::Fid a(&client, "msg");
  vireo::Fid b(&client, "msg");
  vireo::Fid c(&client, "msg");
  EXPECT_EQ(a.fid(), 10u);
  EXPECT_EQ(b.fid(), 11u);
  EXPECT_EQ(c.fid(), 12u);

  handOutThrough(vireo::Client::LASTFID - 1);
  vireo::Fid last(&client, "msg");
  EXPECT_EQ(last.fid(), 32760u);
  // 10, 11 and 12 are still held: the wrap skips them.
  vireo::Fid wrapped(&client, "msg");
  EXPECT_EQ(wrapped.fid(), 13u);
  std::string into;
  EXPECT_EQ(client.readAll("msg", into, 100), 10);
}

TEST_F(Fids, WrapNeverDisturbsALiveHandle) {
  vireo::File held(&client, "/str", vireo::OpenMode::readWrite());
  ASSERT_EQ(held.handle().fid(), 10u);
  handOutThrough(vireo::Client::LASTFID);
  // Without the skip, this walk would land on fid 10 and replace the open file.
  vireo::Fid next(&client, "/util");
  EXPECT_EQ(next.fid(), 11u);
  uint16_t count = 2;
  held.writeAt("ok", count, 0);
  EXPECT_EQ(count, 2u);
}

TEST_F(Fids, AllNumbersInUseIsCannotGetAFid) {
  std::vector<uint32_t> taken;
  for (uint32_t i = vireo::Client::FIRSTFID; i <= vireo::Client::LASTFID; ++i) {
    taken.push_back(client.nextFid());
  }
  recording.log.clear();
  EXPECT_THROW(client.nextFid(), vireo::Error);
  EXPECT_EQ(vireo::lastError().message(), "cannot get a fid");
  EXPECT_FALSE(client.exists("msg"));
  EXPECT_EQ(vireo::lastError().message(), "cannot get a fid");
  EXPECT_TRUE(recording.log.empty());

  client.releaseFid(20000);
  vireo::Fid one(&client, "msg");
  EXPECT_EQ(one.fid(), 20000u);
}

TEST_F(Fids, FailedHandlesGiveTheirNumberBack) {
  EXPECT_THROW(vireo::Fid(&client, "missing"), vireo::Error);
  EXPECT_THROW(vireo::File(&client, "no_open", vireo::OpenMode::read()), vireo::Error);
  handOutThrough(vireo::Client::LASTFID);
  vireo::Fid a(&client, "msg");
  EXPECT_EQ(a.fid(), 10u);
  {
    vireo::Fid copy(a);
    EXPECT_EQ(copy.fid(), 11u);
    EXPECT_EQ(copy.path(), "/msg");
  }
  handOutThrough(vireo::Client::LASTFID);
  vireo::Fid b(&client, "msg");
  EXPECT_EQ(b.fid(), 11u);
}

TEST_F(Fids, CopiesAndAssignmentsStandWhereTheirSourceStands) {
  vireo::Fid util(&client, "/util");
  vireo::Fid msg(&client, "/msg");
  vireo::Fid copy(util);
  EXPECT_EQ(copy.path(), "/util");
  EXPECT_TRUE(copy.isDirectory());
  const uint32_t number = msg.fid();
  recording.log.clear();
  msg = util;
  // 9P2000 forbids a walk onto a fid in use: the old one goes first.
  EXPECT_EQ(recording.take(), (std::vector<std::string>{"Tclunk 11", "Twalk 10>11"}));
  EXPECT_EQ(msg.fid(), number);
  EXPECT_EQ(msg.path(), "/util");
  EXPECT_TRUE(msg.isDirectory());
}

}  // namespace

// Neither a bool nor a number passes for an open mode or an adopted fid.
static_assert(!std::is_constructible_v<vireo::Fid, vireo::Client*, const char*, bool>);
static_assert(!std::is_constructible_v<vireo::Fid, vireo::Client*, const char*, uint32_t>);
static_assert(!std::is_constructible_v<vireo::File, vireo::Client*, const char*, bool>);
static_assert(!std::is_constructible_v<vireo::File, vireo::Client*, const char*, int>);
static_assert(!std::is_constructible_v<vireo::File, vireo::Client*, const char*, bool, bool>);
static_assert(std::is_constructible_v<vireo::File, vireo::Client*, const char*, vireo::OpenMode>);
static_assert(vireo::OpenMode::write().truncating().styx() == (styx::OWRITE | styx::OTRUNC));
static_assert(vireo::OpenMode::of(true, true).styx() == styx::ORDWR);

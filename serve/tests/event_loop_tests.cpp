// The event loops' deadlines with thousands of sessions: each kind of
// time-out closes its sessions no sooner than due and soon after, traffic
// keeps a session open past its idle time-out, and sessions that end while
// their deadline is pending leave the others' deadlines whole. Then a loop
// held up in a handler leaves the others accepting.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/vireo.h"
#include "server/orlop.h"
#include "transport/device_source.h"
#include "transport/socket_connection.h"
#include "transport/tests/socket_test_support.h"

namespace {

using namespace sockettest;
using namespace std::chrono_literals;
using sockets::Clock;

// The open-file limit raised for `wanted` sessions, each taking a
// descriptor on both sides (beyond the hard limit only for root); how many
// fit.
size_t sessionsThatFit(size_t wanted) {
  constexpr rlim_t SPARE = 128;
  const rlim_t needed = 2 * static_cast<rlim_t>(wanted) + SPARE;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < needed) {
    rlimit raised = limit;
    raised.rlim_cur = needed;
    if (raised.rlim_max < needed) raised.rlim_max = needed;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  const size_t room = limit.rlim_cur > 2 * SPARE ? (limit.rlim_cur - SPARE) / 2 : 0;
  return std::min(wanted, room);
}

bool waitForClients(SocketServer& server, size_t count, std::chrono::milliseconds wait = 5s) {
  const auto deadline = Clock::now() + wait;
  while (server.clientCount() != count && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return server.clientCount() == count;
}

// When the server closed each peer, watching them all at once; an entry
// stays max() for a peer still open at the end of the wait.
std::vector<Clock::time_point> closeTimes(const std::vector<std::unique_ptr<RawPeer>>& peers,
                                          Clock::time_point until) {
  std::vector<Clock::time_point> closed(peers.size(), Clock::time_point::max());
  int watcher = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < peers.size(); ++i) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.u64 = i;
    EXPECT_EQ(::epoll_ctl(watcher, EPOLL_CTL_ADD, peers[i]->fd(), &e), 0);
  }
  size_t open = peers.size();
  std::vector<epoll_event> events(256);
  while (open > 0) {
    const int n = ::epoll_wait(watcher, events.data(), int(events.size()),
                               sockets::millisecondsUntil(until));
    if (n <= 0) break;
    const Clock::time_point now = Clock::now();
    for (int k = 0; k < n; ++k) {
      const size_t i = events[k].data.u64;
      char buffer[4096];
      const ssize_t got = ::recv(peers[i]->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0 || (got < 0 && errno == EAGAIN)) continue;
      closed[i] = now;
      ::epoll_ctl(watcher, EPOLL_CTL_DEL, peers[i]->fd(), nullptr);
      --open;
    }
  }
  ::close(watcher);
  return closed;
}

// Tversion answered, so the session is established.
void establish(RawPeer& peer) {
  styx::StyxMessage m;
  std::string keep;
  ASSERT_TRUE(peer.transact(version(8192), m, keep));
  ASSERT_EQ(m.type, styx::Rversion);
}

// Three bytes of a frame's size: a request begun and never finished.
void beginAFrame(RawPeer& peer) { ASSERT_TRUE(peer.send(le32(64).substr(0, 3))); }

// A whole request, but no Tversion: the handshake clock runs from here.
void speakWithoutTversion(RawPeer& peer) { ASSERT_TRUE(peer.send(pack(attach(1)))); }

// Far enough apart that a deadline kept when a sooner one came would be
// seen late. The idle time-out counts before the handshake too, so it is
// the longest.
constexpr int HANDSHAKE_MS = 1500, FRAME_MS = 200, IDLE_MS = 3000;
// How late a deadline may be seen, on a loaded machine.
constexpr auto LATE = 1000ms;

SocketServerOptions timedOptions(unsigned loops, int handshakeMs = HANDSHAKE_MS) {
  SocketServerOptions o = ServedDevice::loopback();
  o.handshakeTimeoutMs = handshakeMs;
  o.frameTimeoutMs = FRAME_MS;
  o.idleTimeoutMs = IDLE_MS;
  o.loops = loops;
  o.traceFd = -1;
  return o;
}

// One group of sessions made alike, and when their deadline can come at the
// earliest (their last byte sent plus the time-out) and at the latest.
struct Group {
  const char* name;
  int timeoutMs;
  std::function<void(RawPeer&)> setUp;
  std::vector<std::unique_ptr<RawPeer>> peers;
  std::vector<Clock::time_point> earliest;
  Clock::time_point setUpEnd{};
};

class SocketServerDeadlines : public ::testing::TestWithParam<unsigned> {};

TEST_P(SocketServerDeadlines, FireOnTimeForThousandsOfSessions) {
  const size_t each = sessionsThatFit(3 * 700) / 3;
  ASSERT_GE(each, 300u) << "the open-file limit (ulimit -n) holds too few sessions: two "
                           "descriptors each";
  ServedDevice served(timedOptions(GetParam()));

  std::vector<Group> groups;
  groups.push_back({"no Tversion", HANDSHAKE_MS, speakWithoutTversion, {}, {}, {}});
  groups.push_back({"idle", IDLE_MS, establish, {}, {}, {}});
  groups.push_back({"half a frame", FRAME_MS, [](RawPeer& p) {
                      establish(p);
                      beginAFrame(p);
                    }, {}, {}, {}});
  for (Group& g : groups) {
    for (size_t i = 0; i < each; ++i) {
      const Clock::time_point before = Clock::now();
      g.peers.push_back(std::make_unique<RawPeer>(served.address()));
      g.setUp(*g.peers.back());
      g.earliest.push_back(before + std::chrono::milliseconds(g.timeoutMs));
    }
    g.setUpEnd = Clock::now();
  }

  // A few that keep talking: the idle time-out must be moved by their traffic.
  std::atomic<bool> talking{true};
  std::vector<std::string> talkFailures;
  std::thread talker([&] {
    std::vector<std::unique_ptr<RawPeer>> busy;
    for (int i = 0; i < 4; ++i) {
      busy.push_back(std::make_unique<RawPeer>(served.address()));
      establish(*busy.back());
    }
    styx::StyxMessage m;
    std::string keep;
    for (auto& peer : busy) peer->transact(attach(1), m, keep);
    const auto end = Clock::now() + std::chrono::milliseconds(IDLE_MS * 3 / 2);
    while (talking.load() && Clock::now() < end) {
      for (auto& peer : busy) {
        if (!peer->transact(walk(1, 1), m, keep) || m.type != styx::Rwalk) {
          talkFailures.push_back("a busy session was closed or refused");
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(IDLE_MS / 8));
    }
  });

  // Watched all at once, so that each close is seen when it happens.
  std::vector<std::unique_ptr<RawPeer>> all;
  for (Group& g : groups) {
    for (auto& peer : g.peers) all.push_back(std::move(peer));
  }
  const auto until = groups.back().setUpEnd + std::chrono::milliseconds(IDLE_MS) + LATE + 1s;
  const std::vector<Clock::time_point> closed = closeTimes(all, until);
  size_t at = 0;
  for (Group& g : groups) {
    size_t early = 0, late = 0;
    const auto latest = g.setUpEnd + std::chrono::milliseconds(g.timeoutMs) + LATE;
    for (size_t i = 0; i < g.earliest.size(); ++i, ++at) {
      if (closed[at] < g.earliest[i]) ++early;
      if (closed[at] > latest) ++late;
    }
    EXPECT_EQ(early, 0u) << g.name << ": closed before their time-out";
    EXPECT_EQ(late, 0u) << g.name << ": not closed when due";
  }
  talker.join();
  EXPECT_EQ(talkFailures, std::vector<std::string>{});
  talking.store(false);
}

INSTANTIATE_TEST_SUITE_P(Loops, SocketServerDeadlines, ::testing::Values(1u, 3u));

// How a peer ends its session while the server has a deadline pending for it.
struct Ending {
  const char* name;
  bool halfAFrame;  // the frame deadline pending, rather than the handshake's
  std::function<void(std::unique_ptr<RawPeer>&)> end;
};

void resetAndClose(std::unique_ptr<RawPeer>& peer) {
  linger abort{1, 0};
  ::setsockopt(peer->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  peer.reset();
}

const Ending endings[] = {
    {"closes_before_its_tversion", false, [](std::unique_ptr<RawPeer>& p) { p.reset(); }},
    {"resets_before_its_tversion", false, resetAndClose},
    {"sends_a_size_no_frame_has", false,
     [](std::unique_ptr<RawPeer>& p) { p->send(le32(3) + "xyz"); }},
    {"closes_half_way_through_a_frame", true, [](std::unique_ptr<RawPeer>& p) { p.reset(); }},
    {"resets_half_way_through_a_frame", true, resetAndClose},
};

class SocketServerEndedSessions : public ::testing::TestWithParam<Ending> {};

TEST_P(SocketServerEndedSessions, LeaveTheOtherDeadlinesWhole) {
  const Ending& ending = GetParam();
  const size_t count = sessionsThatFit(400);
  ASSERT_GE(count, 100u) << "the open-file limit (ulimit -n) holds too few sessions";
  constexpr int SHORT_HANDSHAKE_MS = 1000;
  ServedDevice served(timedOptions(2, SHORT_HANDSHAKE_MS));
  std::vector<std::unique_ptr<RawPeer>> peers;
  std::vector<Clock::time_point> earliest;
  const int timeoutMs = ending.halfAFrame ? FRAME_MS : SHORT_HANDSHAKE_MS;
  for (size_t i = 0; i < count; ++i) {
    const Clock::time_point before = Clock::now();
    peers.push_back(std::make_unique<RawPeer>(served.address()));
    if (ending.halfAFrame) {
      establish(*peers.back());
      beginAFrame(*peers.back());
    } else {
      speakWithoutTversion(*peers.back());
    }
    earliest.push_back(before + std::chrono::milliseconds(timeoutMs));
  }
  const Clock::time_point setUpEnd = Clock::now();

  // Every other one ends, scattered through the heap.
  std::vector<std::unique_ptr<RawPeer>> kept;
  std::vector<Clock::time_point> keptEarliest;
  for (size_t i = 0; i < count; ++i) {
    if (i % 2 == 0) {
      ending.end(peers[i]);
    } else {
      kept.push_back(std::move(peers[i]));
      keptEarliest.push_back(earliest[i]);
    }
  }
  const size_t ended = count - kept.size();
  const auto latest = setUpEnd + std::chrono::milliseconds(timeoutMs) + LATE;
  const std::vector<Clock::time_point> closed = closeTimes(kept, latest + 1s);
  size_t early = 0, late = 0;
  for (size_t i = 0; i < closed.size(); ++i) {
    if (closed[i] < keptEarliest[i]) ++early;
    if (closed[i] > latest) ++late;
  }
  EXPECT_EQ(early, 0u) << "closed before their time-out";
  EXPECT_EQ(late, 0u) << "not closed when due";
  EXPECT_TRUE(waitForClients(served.server(), 0)) << served.server().clientCount() << " of "
                                                  << ended << " ended sessions still held";
  // And the loops go on serving.
  RawPeer fresh(served.address());
  establish(fresh);
}

INSTANTIATE_TEST_SUITE_P(Ways, SocketServerEndedSessions, ::testing::ValuesIn(endings),
                         [](const ::testing::TestParamInfo<Ending>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace

// A device whose "sleepy" file holds its loop until released; "fast" answers
// at once.
class SleepyDevice : public DeviceSource {
 public:
  bool build(orlop::StyxServer& server, orlop::ReplySink sink, void* context) override {
    if (orlop::serverInit(&server, nullptr, sink, context) != 0) return false;
    static const orlop::NodeHandlers sleepy = {read, nullptr, nullptr, nullptr, nullptr, nullptr};
    if (orlop::createTextFile(&server, nullptr, "fast", "quick") == nullptr ||
        orlop::createNode(&server, nullptr, false, "sleepy", &sleepy, this) == nullptr) {
      orlop::serverRelease(&server);
      return false;
    }
    return true;
  }
  void release() {
    std::lock_guard<std::mutex> hold(lock_);
    released_ = true;
    changed_.notify_all();
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, 10s, [&] { return entered_; });
  }

 private:
  static int read(orlop::StyxFid* fid, uint16_t, uint32_t offset) {
    auto* self = static_cast<SleepyDevice*>(fid->node->aux);
    if (offset == 0) {
      std::unique_lock<std::mutex> hold(self->lock_);
      self->entered_ = true;
      self->changed_.notify_all();
      self->changed_.wait_for(hold, 20s, [&] { return self->released_; });
    }
    static const uint8_t late[] = {'l', 'a', 't', 'e'};
    return orlop::replyRead(fid, offset == 0 ? 4 : 0, late);
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool entered_ = false, released_ = false;
};

// Connections made while one loop is held up in a handler are accepted and
// served by the others, those made just as it was held up included; the
// connection it serves gets its answer once the handler returns.
TEST(SocketServerLoops, AcceptAndServeWhileOneLoopIsHeldUp) {
  auto device = std::make_shared<SleepyDevice>();
  SocketServerOptions o = ServedDevice::loopback();
  o.loops = 3;
  o.device = device;
  ServedDevice served(o);
  SocketConnection first(served.address(), 5000);
  vireo::Client slow(&first);
  std::string late, failure;
  std::thread reader([&] {
    try {
      slow.readAll("sleepy", late, 100);
    } catch (const vireo::Error& e) {
      failure = e.message();
    }
  });
  auto finish = [&] {
    device->release();
    if (reader.joinable()) reader.join();
  };
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } atEnd{finish};
  ASSERT_TRUE(device->waitEntered());
  // Held together, so that counts alone would hand some to the held-up loop.
  std::vector<std::unique_ptr<SocketConnection>> others;
  for (int i = 0; i < 8; ++i) {
    others.push_back(std::make_unique<SocketConnection>(served.address(), 5000));
  }
  for (auto& connection : others) {
    vireo::Client client(connection.get());
    std::string text;
    EXPECT_NO_THROW(client.readAll("fast", text, 100));
    EXPECT_EQ(text, "quick");
  }
  EXPECT_EQ(late, "") << "the handler is still held";
  finish();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(late, "late");
}

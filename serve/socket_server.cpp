#include "serve/serve.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "client/vireo.h"
#include "serve/broker/broker_session.h"
#include "serve/socket_session.h"
#include "transport/socket_address.h"
#include "transport/socket_wait.h"
#include "wire/styx.h"

using serve::Clock;

namespace {

constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);
// A loop this long in one round is held up (a device callback that takes
// its time): new connections go to the others while it is, and those
// handed to it just before are taken back. Taking a busy loop for a
// held-up one costs only balance, so this is short.
constexpr auto HELD_UP = std::chrono::milliseconds(20);
constexpr int EVENTS_PER_WAIT = 256;
// Then the loop serves its sessions before it accepts more.
constexpr int ACCEPTS_PER_ROUND = 64;
// What an epoll event that is no session stands for.
char wakeTag, listenTag;

}  // namespace

struct SocketServer::Session : serve::Timer {
  static constexpr uint32_t NOT_WATCHED = ~0u;
  int fd = -1;
  size_t index = 0;                // in its loop's sessions
  uint32_t watched = NOT_WATCHED;  // the events epoll reports for it
  std::unique_ptr<ServedConnection> served;
  Loop* loop = nullptr;
  Clock::time_point lastActivity{};
  // The handshake clock starts at the first byte: a peer may connect long
  // before it speaks (a booting guest's virtio port).
  Clock::time_point firstByteAt{};
  bool spoke = false;
  Clock::time_point partialSince{};
  bool partial = false;     // an incomplete request is waiting for its rest
  bool peerClosed = false;  // no more input; finish the replies, then close
  uint64_t id = 0;          // counts from 1 in the order accepted

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (fd >= 0) ::close(fd);
  }
};

// One event loop: its epoll set, its sessions and their deadlines, and the
// connections other loops have handed it and it has not yet taken.
struct SocketServer::Loop {
  int epollFd = -1;
  int wakeFd = -1;
  std::vector<std::unique_ptr<Session>> sessions;
  serve::TimerHeap timers;
  std::atomic<size_t> served{0};  // its sessions and those handed to it
  // When the round in progress began (the clock's ticks); 0 while the loop
  // waits for events.
  std::atomic<Clock::rep> busySince{0};
  bool listening = false;
  Clock::time_point acceptPausedUntil{};
  // When to look whether connections it handed over wait on a loop that
  // has been held up since; max() when it handed none.
  Clock::time_point recheckAt = Clock::time_point::max();
  std::mutex handOverLock;
  std::vector<int> handedOver;
  // Held, when sessions are watched, while their taps count and while
  // sessions come and go, so that a report may read them.
  std::mutex watchLock;
  // Sessions with replies that came from elsewhere (a broker's device
  // thread); the loop takes the list over and serves each.
  std::mutex readyLock;
  std::vector<Session*> ready;
  std::vector<Session*> readyTaken;

  Loop() {
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event wakeEvent{};
    wakeEvent.events = EPOLLIN;
    wakeEvent.data.ptr = &wakeTag;
    if (epollFd < 0 || wakeFd < 0 || ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &wakeEvent) < 0) {
      const int why = errno;
      closeAll();
      throw vireo::Error("cannot make the server's event loop: " + sockets::errorText(why), -1);
    }
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() {
    timers = serve::TimerHeap();
    sessions.clear();
    dropHandedOver();
    closeAll();
  }
  void closeAll() {
    if (epollFd >= 0) ::close(epollFd);
    if (wakeFd >= 0) ::close(wakeFd);
    epollFd = wakeFd = -1;
  }
  // Safe from a signal handler.
  void wake() {
    const uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd, &one, sizeof one);  // fails only when awake already
    (void)ignored;
  }
  void drainWake() {
    uint64_t count;
    ssize_t ignored = ::read(wakeFd, &count, sizeof count);
    (void)ignored;
  }
  bool heldUp(Clock::time_point now) const {
    const Clock::rep since = busySince.load(std::memory_order_relaxed);
    return since != 0 && now.time_since_epoch().count() - since >
                             std::chrono::duration_cast<Clock::duration>(HELD_UP).count();
  }
  size_t dropHandedOver() {
    std::lock_guard<std::mutex> hold(handOverLock);
    for (int fd : handedOver) ::close(fd);
    size_t dropped = handedOver.size();
    handedOver.clear();
    return dropped;
  }
};

SocketServer::SocketServer(SocketServerOptions options)
    : options_(std::move(options)),
      listener_(options_.address, options_.unixMode, options_.unixGroup),
      trace_(options_.traceFd),
      messageTrace_(options_.messageTraceFd) {
  unsigned count = options_.loops;
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) loops_.push_back(std::unique_ptr<Loop>(new Loop));
}

SocketServer::~SocketServer() { loops_.clear(); }

void SocketServer::stop() {
  int saved = errno;
  stopping_.store(true);
  for (const auto& loop : loops_) loop->wake();
  errno = saved;
}

namespace {

// Every loop waits on the one listener; exclusively, so that a connection
// wakes one loop that is free rather than all of them.
bool startListening(int epollFd, int listenFd) {
  epoll_event e{};
  e.events = EPOLLIN | EPOLLEXCLUSIVE;
  e.data.ptr = &listenTag;
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &e) == 0) return true;
  if (errno != EINVAL) return false;
  e.events = EPOLLIN;  // a kernel without exclusive wake-ups
  return ::epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &e) == 0;
}

}  // namespace

// The least served of the acceptor and the loops not held up; the acceptor
// on a tie, which saves the hand-over.
SocketServer::Loop& SocketServer::placeFor(Loop& acceptor, Clock::time_point now) {
  Loop* best = &acceptor;
  size_t fewest = acceptor.served.load();
  for (const auto& loop : loops_) {
    if (loop.get() == &acceptor || loop->heldUp(now)) continue;
    const size_t count = loop->served.load();
    if (count < fewest) {
      best = loop.get();
      fewest = count;
    }
  }
  return *best;
}

void SocketServer::acceptClients(Loop& acceptor, Clock::time_point now) {
  for (int taken = 0; taken < ACCEPTS_PER_ROUND;) {
    int fd = listener_.accept();
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The pending connection stays queued; retrying at once would spin.
        ::epoll_ctl(acceptor.epollFd, EPOLL_CTL_DEL, listener_.fd(), nullptr);
        acceptor.listening = false;
        acceptor.acceptPausedUntil = now + ACCEPT_PAUSE;
      }
      return;
    }
    ++taken;
    // Refused at once, so that the client hears of it rather than waits.
    if (clientCount_.fetch_add(1) >= options_.maxClients) {
      clientCount_.fetch_sub(1);
      ::close(fd);
      continue;
    }
    Loop& target = placeFor(acceptor, now);
    target.served.fetch_add(1);
    if (&target == &acceptor) {
      adopt(acceptor, fd);
      continue;
    }
    try {
      std::lock_guard<std::mutex> hold(target.handOverLock);
      target.handedOver.push_back(fd);
    } catch (...) {
      ::close(fd);
      target.served.fetch_sub(1);
      clientCount_.fetch_sub(1);
      continue;
    }
    target.wake();
    acceptor.recheckAt = std::min(acceptor.recheckAt, now + 2 * HELD_UP);
  }
}

void SocketServer::adopt(Loop& loop, int fd) {
  std::unique_ptr<Session> session(new (std::nothrow) Session);
  if (!session) {
    ::close(fd);
  } else {
    session->fd = fd;
    // Not the round's time: the connection may have come after it began.
    session->lastActivity = Clock::now();
    session->id = sessionsMade_.fetch_add(1) + 1;
    session->loop = &loop;
    if (startServed(*session)) {
      if (options_.messageTraceFd >= 0 || options_.keepStats) watchSession(*session);
      Session* adopted = session.get();
      bool kept = false;
      try {
        std::unique_lock<std::mutex> hold = holdWatch(loop);
        loop.sessions.push_back(std::move(session));
        kept = true;
      } catch (...) {
      }
      if (kept) {
        adopted->index = loop.sessions.size() - 1;
        if (!watch(loop, *adopted) || !arm(loop, *adopted)) closeSession(loop, *adopted);
        return;
      }
    }
  }
  // The session, if any, closed the descriptor.
  loop.served.fetch_sub(1);
  clientCount_.fetch_sub(1);
}

bool SocketServer::startServed(Session& session) {
  try {
    if (options_.broker) {
      session.served.reset(new broker::BrokerSession(options_.broker, options_.replyLimit,
                                                     &SocketServer::wakeSession, &session));
      return true;
    }
    std::unique_ptr<SocketSession> own(new SocketSession);
    if (!own->start(options_.fidLimit, TraceOutput::sink, &trace_, options_.device,
                    &SocketServer::wakeSession, &session)) {
      return false;
    }
    session.served = std::move(own);
    return true;
  } catch (...) {
    return false;
  }
}

// From the thread that made the replies, with the broker's lock held; the
// session is alive until its loop closes it, which the broker's lock
// orders after this.
void SocketServer::wakeSession(void* context) {
  Session& session = *static_cast<Session*>(context);
  Loop& loop = *session.loop;
  {
    std::lock_guard<std::mutex> hold(loop.readyLock);
    loop.ready.push_back(&session);
  }
  loop.wake();
}

void SocketServer::serveReady(Loop& loop) {
  {
    std::lock_guard<std::mutex> hold(loop.readyLock);
    loop.readyTaken.swap(loop.ready);
  }
  // Closing a session takes it out of readyTaken, so the list is walked
  // by index from its end.
  while (!loop.readyTaken.empty()) {
    Session& session = *loop.readyTaken.back();
    loop.readyTaken.pop_back();
    if (!serviceSession(session, 0) || !watch(loop, session) || !arm(loop, session)) {
      closeSession(loop, session);
    }
  }
}

void SocketServer::takeHandedOver(Loop& loop) {
  std::vector<int> taken;
  {
    std::lock_guard<std::mutex> hold(loop.handOverLock);
    taken.swap(loop.handedOver);
  }
  for (int fd : taken) adopt(loop, fd);
}

// A loop handed connections over just before it was held up would leave
// them waiting as long as it is: they are taken back and served here. One
// not held up that has not taken them yet is looked at again later.
void SocketServer::reclaimHandedOver(Loop& loop, Clock::time_point now) {
  loop.recheckAt = Clock::time_point::max();
  for (const auto& other : loops_) {
    if (other.get() == &loop) continue;
    std::vector<int> taken;
    {
      std::lock_guard<std::mutex> hold(other->handOverLock);
      if (other->handedOver.empty()) continue;
      if (!other->heldUp(now)) {
        loop.recheckAt = std::min(loop.recheckAt, now + HELD_UP);
        continue;
      }
      taken.swap(other->handedOver);
    }
    other->served.fetch_sub(taken.size());
    loop.served.fetch_add(taken.size());
    for (int fd : taken) adopt(loop, fd);
  }
}

bool SocketServer::readFrom(Session& session) {
  size_t room = 0;
  uint8_t* into = session.served->inputRoom(&room);
  if (room == 0) return true;
  ssize_t n;
  do {
    n = ::recv(session.fd, into, room, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    session.served->received(static_cast<size_t>(n));
    session.lastActivity = Clock::now();
    if (!session.spoke) {
      session.spoke = true;
      session.firstByteAt = session.lastActivity;
    }
    return true;
  }
  if (n == 0) {
    session.peerClosed = true;
    return true;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// One round of requests; the frame clock restarts whenever one is taken.
std::unique_lock<std::mutex> SocketServer::holdWatch(Loop& loop) {
  if (!options_.keepStats) return std::unique_lock<std::mutex>();
  return std::unique_lock<std::mutex>(loop.watchLock);
}

void SocketServer::watchSession(Session& session) {
  std::unique_ptr<vireo::Tap> tap(new (std::nothrow) vireo::Tap);
  if (!tap) return;
  if (options_.messageTraceFd >= 0) {
    const std::string prefix = "session " + std::to_string(session.id) + " ";
    TraceOutput* out = &messageTrace_;
    tap->setTrace([prefix, out](const char* line, size_t length) {
      char text[640];
      const size_t head = std::min(prefix.size(), sizeof text);
      std::memcpy(text, prefix.data(), head);
      const size_t body = std::min(length, sizeof text - head - 1);
      std::memcpy(text + head, line, body);
      text[head + body] = '\n';
      out->write(text, head + body + 1);
    });
  }
  session.served->watch(std::move(tap));
}

namespace {

std::string statsLine(const std::string& who, const vireo::TapStats& s) {
  char line[320];
  std::snprintf(line, sizeof line,
                "%s: %llu requests (%llu bytes), %llu replies (%llu bytes), %llu errors, at most "
                "%u in flight; round trip ms: p50 %.3f p90 %.3f p99 %.3f max %.3f\n",
                who.c_str(), static_cast<unsigned long long>(s.requests),
                static_cast<unsigned long long>(s.bytesReceived),
                static_cast<unsigned long long>(s.replies),
                static_cast<unsigned long long>(s.bytesSent),
                static_cast<unsigned long long>(s.errors), s.maxInFlight, s.rttP50 * 1e3,
                s.rttP90 * 1e3, s.rttP99 * 1e3, s.rttMax * 1e3);
  return line;
}

}  // namespace

std::string SocketServer::statsReport() {
  std::string report;
  vireo::Tap total;
  {
    std::lock_guard<std::mutex> hold(closedLock_);
    total.absorb(closed_);
  }
  for (const auto& loop : loops_) {
    std::lock_guard<std::mutex> hold(loop->watchLock);
    for (const auto& session : loop->sessions) {
      const vireo::Tap* tap = session->served ? session->served->tap() : nullptr;
      if (tap == nullptr) continue;
      report += statsLine("session " + std::to_string(session->id), tap->stats());
      total.absorb(*tap);
    }
  }
  // The session's requests are what the server received.
  return report + statsLine("all " + std::to_string(sessionsMade_.load()) + " sessions",
                            total.stats());
}

bool SocketServer::processInput(Session& session, bool& consumed) {
  bool served;
  {
    std::unique_lock<std::mutex> hold = session.served->tap() ? holdWatch(*session.loop)
                                                              : std::unique_lock<std::mutex>();
    served = session.served->process(options_.outputLimit, &consumed);
  }
  if (!served) return false;
  const bool incomplete = session.served->partial();
  // Counted from now, not from the read: serving the frames before it (a
  // slow device callback, a long pipelined batch) is no delay of the peer's.
  if (incomplete && (!session.partial || consumed)) session.partialSince = Clock::now();
  session.partial = incomplete;
  return true;
}

bool SocketServer::flushOutput(Session& session) {
  while (session.served->pendingOutput() > 0) {
    ssize_t n = ::send(session.fd, session.served->output(), session.served->pendingOutput(),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      session.served->sent(static_cast<size_t>(n));
      session.lastActivity = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  return true;
}

bool SocketServer::serviceSession(Session& session, uint32_t events) {
  if (events & EPOLLERR) return false;
  if ((events & (EPOLLIN | EPOLLHUP)) && !readFrom(session)) return false;
  // Replies drained to the socket make room for further requests.
  for (;;) {
    bool consumed = false;
    if (!processInput(session, consumed) || !flushOutput(session)) return false;
    if (!consumed || session.served->pendingOutput() >= options_.outputLimit) break;
  }
  return !(session.peerClosed && session.served->pendingOutput() == 0);
}

// Asks epoll for what the session can use now: input while it may take
// more, the socket's room while replies wait. Unchanged interest costs no
// system call.
bool SocketServer::watch(Loop& loop, Session& session) {
  uint32_t wanted = 0;
  if (!session.peerClosed && session.served->pendingOutput() < options_.outputLimit &&
      session.served->canReceive()) {
    wanted |= EPOLLIN;
  }
  if (session.served->pendingOutput() > 0) wanted |= EPOLLOUT;
  if (wanted == session.watched) return true;
  epoll_event e{};
  e.events = wanted;
  e.data.ptr = &session;
  const int op = session.watched == Session::NOT_WATCHED ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (::epoll_ctl(loop.epollFd, op, session.fd, &e) < 0) return false;
  session.watched = wanted;
  return true;
}

namespace {

void sooner(Clock::time_point& earliest, Clock::time_point since, int limitMs) {
  if (limitMs > 0) earliest = std::min(earliest, since + std::chrono::milliseconds(limitMs));
}

}  // namespace

// The earliest of the session's pending deadlines; max() when none is.
Clock::time_point SocketServer::deadlineOf(const Session& s) const {
  Clock::time_point earliest = Clock::time_point::max();
  if (s.spoke && !s.served->established()) {
    sooner(earliest, s.firstByteAt, options_.handshakeTimeoutMs);
  }
  sooner(earliest, s.lastActivity, options_.idleTimeoutMs);
  if (s.partial) sooner(earliest, s.partialSince, options_.frameTimeoutMs);
  return earliest;
}

// Traffic only ever moves a deadline later, so a timer set earlier than
// the deadline stays and is set again when it fires: a busy session costs
// the heap nothing. A deadline that comes sooner, or none at all, is set
// at once, so an idle server holds no timer and never wakes.
bool SocketServer::arm(Loop& loop, Session& session) {
  const Clock::time_point deadline = deadlineOf(session);
  if (deadline == Clock::time_point::max()) {
    loop.timers.cancel(session);
    return true;
  }
  if (session.scheduled() && !(deadline < session.deadline)) return true;
  return loop.timers.schedule(session, deadline);
}

// Closing the descriptor alone does not take it out of the epoll set while
// another process holds a copy (a child between fork and exec): epoll would
// go on reporting the freed session.
void SocketServer::unwatch(Loop& loop, Session& session) {
  if (session.watched != Session::NOT_WATCHED) {
    ::epoll_ctl(loop.epollFd, EPOLL_CTL_DEL, session.fd, nullptr);
    session.watched = Session::NOT_WATCHED;
  }
}

void SocketServer::closeSession(Loop& loop, Session& session) {
  unwatch(loop, session);
  loop.timers.cancel(session);
  if (const vireo::Tap* tap = session.served ? session.served->tap() : nullptr) {
    std::lock_guard<std::mutex> hold(closedLock_);
    closed_.absorb(*tap);
  }
  std::unique_lock<std::mutex> watching = holdWatch(loop);
  // Once the broker has let go of it, no waker names it; then the lists
  // are rid of it.
  session.served.reset();
  {
    std::lock_guard<std::mutex> hold(loop.readyLock);
    loop.ready.erase(std::remove(loop.ready.begin(), loop.ready.end(), &session), loop.ready.end());
  }
  loop.readyTaken.erase(std::remove(loop.readyTaken.begin(), loop.readyTaken.end(), &session),
                        loop.readyTaken.end());
  // The slot frees before the descriptor closes: a peer that sees the close
  // and connects again must find room under the cap.
  loop.served.fetch_sub(1);
  clientCount_.fetch_sub(1);
  auto& sessions = loop.sessions;
  const size_t index = session.index;
  if (index + 1 != sessions.size()) {
    sessions[index] = std::move(sessions.back());
    sessions[index]->index = index;
  }
  sessions.pop_back();
}

void SocketServer::expireSessions(Loop& loop, Clock::time_point now) {
  while (serve::Timer* due = loop.timers.popDue(now)) {
    Session& session = static_cast<Session&>(*due);
    const Clock::time_point deadline = deadlineOf(session);
    if (deadline <= now || !arm(loop, session)) closeSession(loop, session);
  }
}

void SocketServer::runLoop(Loop& loop) {
  if (!startListening(loop.epollFd, listener_.fd())) {
    throw vireo::Error("server cannot wait for connections: " + sockets::errorText(errno), -1);
  }
  loop.listening = true;
  std::vector<epoll_event> events(EVENTS_PER_WAIT);
  while (!stopping_.load()) {
    Clock::time_point wakeAt = Clock::time_point::max();
    if (const serve::Timer* next = loop.timers.top()) wakeAt = next->deadline;
    if (!loop.listening) wakeAt = std::min(wakeAt, loop.acceptPausedUntil);
    wakeAt = std::min(wakeAt, loop.recheckAt);
    const int timeout = wakeAt == Clock::time_point::max() ? -1 : sockets::millisecondsUntil(wakeAt);
    loop.busySince.store(0, std::memory_order_relaxed);
    const int ready = ::epoll_wait(loop.epollFd, events.data(), EVENTS_PER_WAIT, timeout);
    const Clock::time_point now = Clock::now();
    loop.busySince.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw vireo::Error("server wait failed: " + sockets::errorText(errno), -1);
    }
    bool woken = false, connecting = false;
    for (int i = 0; i < ready; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &wakeTag) {
        woken = true;
      } else if (tag == &listenTag) {
        connecting = true;
      } else {
        // Each descriptor is reported once a round, so closing this session
        // leaves no later event pointing at it.
        Session& session = *static_cast<Session*>(tag);
        if (!serviceSession(session, events[i].events) || !watch(loop, session) ||
            !arm(loop, session)) {
          closeSession(loop, session);
        }
      }
    }
    if (woken) {
      loop.drainWake();
      if (stopping_.load()) break;
      takeHandedOver(loop);
      serveReady(loop);
    }
    if (connecting) acceptClients(loop, now);
    if (loop.recheckAt <= now) reclaimHandedOver(loop, now);
    if (!loop.listening && loop.acceptPausedUntil <= now) {
      loop.listening = startListening(loop.epollFd, listener_.fd());
      if (!loop.listening) loop.acceptPausedUntil = now + ACCEPT_PAUSE;
    }
    expireSessions(loop, Clock::now());
  }
  loop.busySince.store(0);
  if (loop.listening) ::epoll_ctl(loop.epollFd, EPOLL_CTL_DEL, listener_.fd(), nullptr);
  loop.listening = false;
  loop.timers = serve::TimerHeap();
  for (auto& session : loop.sessions) unwatch(loop, *session);
  loop.sessions.clear();
  {
    std::lock_guard<std::mutex> hold(loop.readyLock);
    loop.ready.clear();
  }
  loop.readyTaken.clear();
  loop.dropHandedOver();
}

void SocketServer::run() {
  std::mutex failureLock;
  std::exception_ptr failure;
  auto serve = [&](Loop& loop) {
    try {
      runLoop(loop);
    } catch (...) {
      std::lock_guard<std::mutex> hold(failureLock);
      if (!failure) failure = std::current_exception();
      stop();
    }
  };
  std::vector<std::thread> workers;
  try {
    for (size_t i = 1; i < loops_.size(); ++i) workers.emplace_back(serve, std::ref(*loops_[i]));
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> hold(failureLock);
    failure = std::make_exception_ptr(
        vireo::Error(std::string("cannot start the server's event loops: ") + e.what(), -1));
    stop();
  }
  serve(*loops_[0]);
  for (std::thread& worker : workers) worker.join();
  for (const auto& loop : loops_) loop->served.store(0);
  clientCount_.store(0);
  if (failure) std::rethrow_exception(failure);
}

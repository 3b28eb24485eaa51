/*
 * Serves Styx sessions to many clients from a fixed set of event loops, each on its own thread.
 * Loop 0 runs on the thread that calls run() and alone accepts; it gives a new connection to the
 * loop with the fewest clients, through a locked list and a byte in that loop's pipe. From then on
 * one thread reads, processes and writes for the session, so sessions need no lock. The client
 * counts are atomic because the acceptor reads them while other loops lower them. When stop() is
 * called or a loop fails, all loops end and run() returns or rethrows.
 */
#include "transport/socket_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "client/vireo.h"
#include "transport/socket_address.h"
#include "transport/socket_session.h"
#include "wire/styx.h"

using sockets::Clock;

namespace {

constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);
// Keep-alive probes: the first after a minute of silence, then every 10 s;
// a peer that misses 6 in a row is gone.
constexpr int KEEPALIVE_IDLE_S = 60, KEEPALIVE_INTERVAL_S = 10, KEEPALIVE_PROBES = 6;

// With these settings the kernel gives up on a vanished peer after about 60 + 6 * 10 = 120 s of
// silence, and the session then ends through the poll or read error.
void keepAlive(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KEEPALIVE_IDLE_S, sizeof KEEPALIVE_IDLE_S);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KEEPALIVE_INTERVAL_S, sizeof KEEPALIVE_INTERVAL_S);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KEEPALIVE_PROBES, sizeof KEEPALIVE_PROBES);
}

}  // namespace

// Owns the descriptor: destroying a Session is what closes its connection. Members are initialised
// in order, so lastActivity starts from acceptedAt and the idle limit also covers a peer that
// never sends a byte.
struct SocketServer::Session {
  int fd = -1;
  SocketSession served;
  Clock::time_point acceptedAt = Clock::now();
  Clock::time_point lastActivity = acceptedAt;
  // The handshake clock starts at the first byte: a peer may connect long
  // before it speaks (a booting guest's virtio port).
  Clock::time_point firstByteAt{};
  bool spoke = false;
  Clock::time_point partialSince{};
  bool partial = false;     // an incomplete request is waiting for its rest
  bool peerClosed = false;  // no more input; finish the replies, then close

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (fd >= 0) ::close(fd);
  }
};

// One event loop: its sessions, and the connections the acceptor has
// handed it and it has not yet taken.
struct SocketServer::Loop {
  int wakeRead = -1;
  int wakeWrite = -1;
  std::vector<std::unique_ptr<Session>> sessions;
  std::atomic<size_t> served{0};  // its sessions and those handed to it
  std::mutex handOverLock;
  std::vector<int> handedOver;

  Loop() {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) < 0) {
      throw vireo::Error("cannot make the server's wake-up pipe: " + sockets::errorText(errno), -1);
    }
    wakeRead = pipeFds[0];
    wakeWrite = pipeFds[1];
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() {
    sessions.clear();
    dropHandedOver();
    ::close(wakeRead);
    ::close(wakeWrite);
  }
  // The byte stays in the pipe until the loop drains it, so a wake sent while the loop is busy
  // makes its next poll return at once.
  void wake() {
    char byte = 1;
    ssize_t ignored = ::write(wakeWrite, &byte, 1);  // a full pipe is awake already
    (void)ignored;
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
    : options_(std::move(options)), trace_(options_.traceFd) {
  unsigned count = options_.loops;
  // hardware_concurrency may return 0 when the number is unknown; at least one loop must exist,
  // because loops_[0] is the acceptor.
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) loops_.push_back(std::unique_ptr<Loop>(new Loop));
  listenOn();
}

SocketServer::~SocketServer() {
  loops_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (!socketPath_.empty()) {
    // Only our own file: another server may have taken the path over.
    struct stat st;
    if (::lstat(socketPath_.c_str(), &st) == 0 && st.st_dev == socketDevice_ &&
        st.st_ino == socketInode_) {
      ::unlink(socketPath_.c_str());
    }
  }
}

void SocketServer::listenOn() {
  const std::string& wanted = options_.address;
  std::vector<sockets::Endpoint> endpoints = sockets::resolveAddress(wanted, true);
  std::string why = "no address";
  for (const sockets::Endpoint& e : endpoints) {
    int fd = ::socket(e.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      why = sockets::errorText(errno);
      continue;
    }
    if (e.family != AF_UNIX) {
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    int rc = ::bind(fd, e.address(), e.length);
    if (rc < 0 && errno == EADDRINUSE && e.family == AF_UNIX) {
      // A socket file left by a server that is gone may be replaced; one
      // that still answers, or any other file, is left alone.
      const std::string path = sockets::describeEndpoint(e.address(), e.length);
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool refused = probe >= 0 && ::connect(probe, e.address(), e.length) < 0 &&
                       errno == ECONNREFUSED;
        if (probe >= 0) ::close(probe);
        if (refused && ::unlink(path.c_str()) == 0) rc = ::bind(fd, e.address(), e.length);
        // The probe may have overwritten errno, so the bind's own reason is put back for the error
        // text.
        if (rc < 0 && !refused) errno = EADDRINUSE;
      } else {
        errno = EEXIST;
      }
    }
    if (rc < 0 || ::listen(fd, SOMAXCONN) < 0) {
      why = sockets::errorText(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
        e.family != AF_UNIX) {
      address_ = sockets::describeEndpoint(reinterpret_cast<sockaddr*>(&bound), length);
    } else {
      address_ = sockets::describeEndpoint(e.address(), e.length);
    }
    if (e.family == AF_UNIX) {
      socketPath_ = address_;
      struct stat st;
      if (::lstat(socketPath_.c_str(), &st) == 0) {
        socketDevice_ = st.st_dev;
        socketInode_ = st.st_ino;
      }
    }
    listenFd_ = fd;
    return;
  }
  throw vireo::Error("cannot listen on " + wanted + ": " + why, -1);
}

void SocketServer::stop() {
  // The flag is set before the wake-ups, so a loop roused by its byte finds it set. errno is put
  // back because the pipe writes may change it, which code interrupted by a signal handler calling
  // this would notice.
  int saved = errno;
  stopping_.store(true);
  for (const auto& loop : loops_) loop->wake();
  errno = saved;
}

void SocketServer::acceptClients(Loop& acceptor) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The pending connection stays queued; retrying at once would spin.
        acceptPausedUntil_ = Clock::now() + ACCEPT_PAUSE;
      }
      return;
    }
    // Refused at once, so that the client hears of it rather than waits.
    if (clientCount_.load() >= options_.maxClients) {
      ::close(fd);
      continue;
    }
    if (peer.ss_family != AF_UNIX) keepAlive(fd);
    Loop* target = &acceptor;
    // Strictly fewer wins, so a tie keeps the acceptor or the earlier loop: with counts 2, 1, 1
    // loop 1 is chosen.
    for (const auto& loop : loops_) {
      if (loop->served.load() < target->served.load()) target = loop.get();
    }
    // Counted before the hand-over: the target may adopt and close the session at once, and if its
    // decrement came first the unsigned served would wrap below 0.
    clientCount_.fetch_add(1);
    target->served.fetch_add(1);
    if (target == &acceptor) {
      adopt(acceptor, fd);
      continue;
    }
    try {
      std::lock_guard<std::mutex> hold(target->handOverLock);
      target->handedOver.push_back(fd);
    } catch (...) {
      ::close(fd);
      target->served.fetch_sub(1);
      clientCount_.fetch_sub(1);
      continue;
    }
    target->wake();
  }
}

// Must run on the loop's own thread, as loop.sessions has no lock. A session that cannot start or
// be stored lowers both counts again, which acceptClients raised beforehand.
void SocketServer::adopt(Loop& loop, int fd) {
  std::unique_ptr<Session> session(new (std::nothrow) Session);
  if (session) {
    session->fd = fd;
    if (session->served.start(options_.fidLimit, TraceOutput::sink, &trace_, options_.device)) {
      try {
        loop.sessions.push_back(std::move(session));
        return;
      } catch (...) {
      }
    }
  } else {
    ::close(fd);
  }
  // The session, if any, closed the descriptor.
  loop.served.fetch_sub(1);
  clientCount_.fetch_sub(1);
}

void SocketServer::takeHandedOver(Loop& loop) {
  // Swapped out under the lock, so that the acceptor is not held up while sessions are built.
  std::vector<int> taken;
  {
    std::lock_guard<std::mutex> hold(loop.handOverLock);
    taken.swap(loop.handedOver);
  }
  for (int fd : taken) adopt(loop, fd);
}

bool SocketServer::readFrom(Session& session) {
  size_t room = 0;
  uint8_t* into = session.served.inputRoom(&room);
  // A recv into no room returns 0, which would be taken below for the peer's close.
  if (room == 0) return true;
  ssize_t n;
  do {
    n = ::recv(session.fd, into, room, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    session.served.received(static_cast<size_t>(n));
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
bool SocketServer::processInput(Session& session, bool& consumed) {
  if (!session.served.process(options_.outputLimit, &consumed)) return false;
  const bool incomplete = session.served.partial();
  if (incomplete && (!session.partial || consumed)) session.partialSince = Clock::now();
  session.partial = incomplete;
  return true;
}

bool SocketServer::flushOutput(Session& session) {
  // A full socket is no failure: the loop ends with output left, and runLoop then polls for
  // POLLOUT.
  while (session.served.pendingOutput() > 0) {
    ssize_t n = ::send(session.fd, session.served.output(), session.served.pendingOutput(),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      session.served.sent(static_cast<size_t>(n));
      session.lastActivity = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  return true;
}

// Called for each polled session every round, even without events, so input held back by the
// output limit is taken up again once replies have drained. False asks the caller to close the
// session.
bool SocketServer::serviceSession(Session& session, short revents) {
  if (revents & (POLLNVAL | POLLERR)) return false;
  if ((revents & (POLLIN | POLLHUP)) && !readFrom(session)) return false;
  // Replies drained to the socket make room for further requests.
  for (;;) {
    bool consumed = false;
    if (!processInput(session, consumed) || !flushOutput(session)) return false;
    // Ends when a round takes no input, or when the socket did not accept enough to bring the
    // waiting output under the limit; input left over stays buffered for a later call.
    if (!consumed || session.served.pendingOutput() >= options_.outputLimit) break;
  }
  // After the peer's close, replies still waiting are sent before the session ends.
  return !(session.peerClosed && session.served.pendingOutput() == 0);
}

void SocketServer::closeSession(Loop& loop, size_t index) {
  auto& sessions = loop.sessions;
  if (index + 1 != sessions.size()) sessions[index] = std::move(sessions.back());
  sessions.pop_back();
  loop.served.fetch_sub(1);
  clientCount_.fetch_sub(1);
}

namespace {

// Whether a deadline set limitMs after since has come; never for 0 or less.
bool expired(Clock::time_point since, int limitMs, Clock::time_point now) {
  return limitMs > 0 && now - since >= std::chrono::milliseconds(limitMs);
}

void sooner(Clock::time_point& earliest, Clock::time_point since, int limitMs) {
  if (limitMs > 0) earliest = std::min(earliest, since + std::chrono::milliseconds(limitMs));
}

}  // namespace

// -1 (no time-out) unless some deadline is pending, so an idle server sleeps.
int SocketServer::nextTimeout(const Loop& loop, Clock::time_point now) const {
  Clock::time_point earliest = Clock::time_point::max();
  // While accepting is paused the listening socket is not polled for input, so the end of the
  // pause must count as a deadline, or queued clients would wait for some unrelated event.
  if (&loop == loops_[0].get() && acceptPausedUntil_ > now) earliest = acceptPausedUntil_;
  for (const auto& s : loop.sessions) {
    if (s->spoke && !s->served.established()) {
      sooner(earliest, s->firstByteAt, options_.handshakeTimeoutMs);
    }
    sooner(earliest, s->lastActivity, options_.idleTimeoutMs);
    if (s->partial) sooner(earliest, s->partialSince, options_.frameTimeoutMs);
  }
  if (earliest == Clock::time_point::max()) return -1;
  return sockets::millisecondsUntil(earliest);
}

void SocketServer::expireSessions(Loop& loop, Clock::time_point now) {
  // Applies the limits nextTimeout computed its wait from, so the two must change together. Bytes
  // in either direction put off the idle limit; the handshake limit no longer applies once the
  // session is established.
  for (size_t i = loop.sessions.size(); i-- > 0;) {
    const Session& s = *loop.sessions[i];
    const bool silent = s.spoke && !s.served.established() &&
                        expired(s.firstByteAt, options_.handshakeTimeoutMs, now);
    const bool idle = expired(s.lastActivity, options_.idleTimeoutMs, now);
    const bool stalled = s.partial && expired(s.partialSince, options_.frameTimeoutMs, now);
    if (silent || idle || stalled) closeSession(loop, i);
  }
}

void SocketServer::runLoop(Loop& loop) {
  const bool acceptor = &loop == loops_[0].get();
  std::vector<pollfd> fds;
  while (!stopping_.load()) {
    Clock::time_point now = Clock::now();
    fds.clear();
    fds.push_back({loop.wakeRead, POLLIN, 0});
    if (acceptor) {
      // During the pause the listener keeps its place at index 1 but asks for no events; otherwise
      // poll would report the queued connection at once and spin.
      bool accepting = acceptPausedUntil_ <= now;
      fds.push_back({listenFd_, short(accepting ? POLLIN : 0), 0});
    }
    const size_t first = fds.size();
    // Entry first + i belongs to session i only for the sessions present now; those adopted later
    // in the round have no entry and wait for the next poll.
    const size_t polled = loop.sessions.size();
    for (const auto& s : loop.sessions) {
      short events = 0;
      const bool wantInput = !s->peerClosed &&
                             s->served.pendingOutput() < options_.outputLimit &&
                             s->served.canReceive();
      if (wantInput) events |= POLLIN;
      if (s->served.pendingOutput() > 0) events |= POLLOUT;
      fds.push_back({s->fd, events, 0});
    }
    int rc = ::poll(fds.data(), fds.size(), nextTimeout(loop, now));
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw vireo::Error("server poll failed: " + sockets::errorText(errno), -1);
    }
    if (fds[0].revents != 0) {
      char drain[64];
      // Emptied before takeHandedOver: the acceptor adds a descriptor before it writes the byte,
      // so one added after the list is taken leaves a byte that ends the next poll.
      while (::read(loop.wakeRead, drain, sizeof drain) > 0) {
      }
      if (stopping_.load()) break;
    }
    // Backwards, so that closing one (the last moves into its place) skips none.
    for (size_t i = polled; i-- > 0;) {
      if (!serviceSession(*loop.sessions[i], fds[first + i].revents)) closeSession(loop, i);
    }
    takeHandedOver(loop);
    if (acceptor && (fds[1].revents & POLLIN)) acceptClients(loop);
    expireSessions(loop, Clock::now());
  }
  loop.sessions.clear();
  loop.dropHandedOver();
}

void SocketServer::run() {
  std::mutex failureLock;
  std::exception_ptr failure;
  auto serve = [&](Loop& loop) {
    try {
      runLoop(loop);
    } catch (...) {
      // The first failure is the one run() rethrows; stop() then ends the other loops, without
      // which the joins would wait on them.
      std::lock_guard<std::mutex> hold(failureLock);
      if (!failure) failure = std::current_exception();
      stop();
    }
  };
  std::vector<std::thread> workers;
  try {
    for (size_t i = 1; i < loops_.size(); ++i) workers.emplace_back(serve, std::ref(*loops_[i]));
  } catch (const std::exception& e) {
    // Workers already started must still be joined, since destroying a joinable std::thread
    // terminates the process. So the failure is only noted, and serve below returns promptly
    // because the stop flag is set. The lock is needed as a started worker may be storing its own
    // failure.
    std::lock_guard<std::mutex> hold(failureLock);
    failure = std::make_exception_ptr(
        vireo::Error(std::string("cannot start the server's event loops: ") + e.what(), -1));
    stop();
  }
  serve(*loops_[0]);
  for (std::thread& worker : workers) worker.join();
  // runLoop drops its sessions and hand-overs without lowering the counts, so they are zeroed
  // here, after the joins, when no loop touches them.
  for (const auto& loop : loops_) loop->served.store(0);
  clientCount_.store(0);
  if (failure) std::rethrow_exception(failure);
}

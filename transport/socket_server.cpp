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

void keepAlive(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KEEPALIVE_IDLE_S, sizeof KEEPALIVE_IDLE_S);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KEEPALIVE_INTERVAL_S, sizeof KEEPALIVE_INTERVAL_S);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KEEPALIVE_PROBES, sizeof KEEPALIVE_PROBES);
}

}  // namespace

struct SocketServer::Session {
  int fd = -1;
  SocketSession served;
  Clock::time_point acceptedAt = Clock::now();
  Clock::time_point lastActivity = acceptedAt;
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

SocketServer::SocketServer(SocketServerOptions options)
    : options_(std::move(options)), trace_(options_.traceFd) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) < 0) {
    throw vireo::Error("cannot make the server's wake-up pipe: " + sockets::errorText(errno), -1);
  }
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  try {
    listenOn();
  } catch (...) {
    ::close(wakeRead_);
    ::close(wakeWrite_);
    throw;
  }
}

SocketServer::~SocketServer() {
  sessions_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (!socketPath_.empty()) {
    // Only our own file: another server may have taken the path over.
    struct stat st;
    if (::lstat(socketPath_.c_str(), &st) == 0 && st.st_dev == socketDevice_ &&
        st.st_ino == socketInode_) {
      ::unlink(socketPath_.c_str());
    }
  }
  ::close(wakeRead_);
  ::close(wakeWrite_);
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
  int saved = errno;
  stopping_.store(true);
  char byte = 1;
  ssize_t ignored = ::write(wakeWrite_, &byte, 1);
  (void)ignored;
  errno = saved;
}

void SocketServer::acceptClients() {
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
    if (sessions_.size() >= options_.maxClients) {
      ::close(fd);
      continue;
    }
    std::unique_ptr<Session> session(new (std::nothrow) Session);
    if (!session) {
      ::close(fd);
      continue;
    }
    session->fd = fd;
    if (!session->served.start(options_.fidLimit, TraceOutput::sink, &trace_, options_.device)) continue;
    if (peer.ss_family != AF_UNIX) keepAlive(fd);
    sessions_.push_back(std::move(session));
    clientCount_.store(sessions_.size());
  }
}

bool SocketServer::readFrom(Session& session) {
  size_t room = 0;
  uint8_t* into = session.served.inputRoom(&room);
  if (room == 0) return true;
  ssize_t n;
  do {
    n = ::recv(session.fd, into, room, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    session.served.received(static_cast<size_t>(n));
    session.lastActivity = Clock::now();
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

bool SocketServer::serviceSession(Session& session, short revents) {
  if (revents & (POLLNVAL | POLLERR)) return false;
  if ((revents & (POLLIN | POLLHUP)) && !readFrom(session)) return false;
  // Replies drained to the socket make room for further requests.
  for (;;) {
    bool consumed = false;
    if (!processInput(session, consumed) || !flushOutput(session)) return false;
    if (!consumed || session.served.pendingOutput() >= options_.outputLimit) break;
  }
  return !(session.peerClosed && session.served.pendingOutput() == 0);
}

void SocketServer::closeSession(size_t index) {
  if (index + 1 != sessions_.size()) sessions_[index] = std::move(sessions_.back());
  sessions_.pop_back();
  clientCount_.store(sessions_.size());
}

int SocketServer::nextTimeout(Clock::time_point now) const {
  Clock::time_point earliest = Clock::time_point::max();
  if (acceptPausedUntil_ > now) earliest = acceptPausedUntil_;
  for (const auto& s : sessions_) {
    if (!s->served.established()) {
      earliest = std::min(earliest, s->acceptedAt + std::chrono::milliseconds(options_.handshakeTimeoutMs));
    }
    if (options_.idleTimeoutMs > 0) {
      earliest = std::min(earliest, s->lastActivity + std::chrono::milliseconds(options_.idleTimeoutMs));
    }
    if (s->partial) {
      earliest =
          std::min(earliest, s->partialSince + std::chrono::milliseconds(options_.frameTimeoutMs));
    }
  }
  if (earliest == Clock::time_point::max()) return -1;
  return sockets::millisecondsUntil(earliest);
}

void SocketServer::expireSessions(Clock::time_point now) {
  using std::chrono::milliseconds;
  for (size_t i = sessions_.size(); i-- > 0;) {
    const Session& s = *sessions_[i];
    const bool silent =
        !s.served.established() && now - s.acceptedAt >= milliseconds(options_.handshakeTimeoutMs);
    const bool idle =
        options_.idleTimeoutMs > 0 && now - s.lastActivity >= milliseconds(options_.idleTimeoutMs);
    const bool stalled = s.partial && now - s.partialSince >= milliseconds(options_.frameTimeoutMs);
    if (silent || idle || stalled) closeSession(i);
  }
}

void SocketServer::run() {
  std::vector<pollfd> fds;
  while (!stopping_.load()) {
    Clock::time_point now = Clock::now();
    fds.clear();
    fds.push_back({wakeRead_, POLLIN, 0});
    bool accepting = acceptPausedUntil_ <= now;
    fds.push_back({listenFd_, short(accepting ? POLLIN : 0), 0});
    size_t polled = sessions_.size();
    for (const auto& s : sessions_) {
      short events = 0;
      const bool wantInput = !s->peerClosed &&
                             s->served.pendingOutput() < options_.outputLimit &&
                             s->served.canReceive();
      if (wantInput) events |= POLLIN;
      if (s->served.pendingOutput() > 0) events |= POLLOUT;
      fds.push_back({s->fd, events, 0});
    }
    int rc = ::poll(fds.data(), fds.size(), nextTimeout(now));
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw vireo::Error("server poll failed: " + sockets::errorText(errno), -1);
    }
    if (fds[0].revents != 0) {
      char drain[64];
      while (::read(wakeRead_, drain, sizeof drain) > 0) {
      }
      if (stopping_.load()) break;
    }
    // Backwards, so that closing one (the last moves into its place) skips none.
    for (size_t i = polled; i-- > 0;) {
      if (!serviceSession(*sessions_[i], fds[2 + i].revents)) closeSession(i);
    }
    if (fds[1].revents & POLLIN) acceptClients();
    expireSessions(Clock::now());
  }
  sessions_.clear();
  clientCount_.store(0);
}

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
#include "server/orlop.h"
#include "transport/socket_address.h"
#include "wire/styx.h"

using sockets::Clock;

namespace {

// Room for the largest frame and the start of the next one.
constexpr size_t INPUT_CAPACITY = 2 * 65536;
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);

uint32_t readLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The largest frame either side may send on this session.
uint32_t frameLimit(const orlop::StyxServer& styx) {
  return std::min<uint32_t>(styx.msize, styx::MAXMESSAGE);
}

}  // namespace

struct SocketServer::Session {
  int fd = -1;
  orlop::StyxServer styx{};
  std::vector<uint8_t> input = std::vector<uint8_t>(INPUT_CAPACITY);
  size_t inputStart = 0;
  size_t inputEnd = 0;
  std::string output;
  size_t outputSent = 0;
  Clock::time_point lastActivity = Clock::now();
  Clock::time_point partialSince{};
  bool partial = false;     // an incomplete request is waiting for its rest
  bool peerClosed = false;  // no more input; finish the replies, then close
  bool failed = false;      // a reply could not be buffered

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    orlop::serverRelease(&styx);
    if (fd >= 0) ::close(fd);
  }

  size_t pendingOutput() const { return output.size() - outputSent; }
};

SocketServer::SocketServer(SocketServerOptions options) : options_(std::move(options)) {
  if (options_.device == nullptr) options_.device = testDevice();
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
  static const orlop::ReplySink sink = [](orlop::StyxServer* server, uint16_t headLength,
                                          const uint8_t* head, uint16_t dataLength,
                                          const uint8_t* data) -> int {
    auto* session = static_cast<Session*>(server->context);
    try {
      session->output.append(reinterpret_cast<const char*>(head), headLength);
      if (dataLength > 0) session->output.append(reinterpret_cast<const char*>(data), dataLength);
    } catch (...) {
      session->failed = true;
    }
    return 0;
  };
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
    if (!options_.device->build(session->styx, sink, session.get())) continue;
    session->styx.fidLimit = options_.fidLimit;
    if (peer.ss_family != AF_UNIX) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    sessions_.push_back(std::move(session));
    clientCount_.store(sessions_.size());
  }
}

bool SocketServer::readFrom(Session& session) {
  if (session.inputStart > 0 && session.inputEnd + styx::MAXMESSAGE > INPUT_CAPACITY) {
    std::memmove(session.input.data(), session.input.data() + session.inputStart,
                 session.inputEnd - session.inputStart);
    session.inputEnd -= session.inputStart;
    session.inputStart = 0;
  }
  size_t room = INPUT_CAPACITY - session.inputEnd;
  if (room == 0) return true;
  ssize_t n;
  do {
    n = ::recv(session.fd, session.input.data() + session.inputEnd, room, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    session.inputEnd += static_cast<size_t>(n);
    session.lastActivity = Clock::now();
    return true;
  }
  if (n == 0) {
    session.peerClosed = true;
    return true;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

bool SocketServer::processInput(Session& session, bool& consumed) {
  while (!session.failed && session.pendingOutput() < options_.outputLimit) {
    size_t available = session.inputEnd - session.inputStart;
    if (available < 4) break;
    uint8_t* frame = session.input.data() + session.inputStart;
    uint32_t size = readLe32(frame);
    if (size < styx::HEADERSIZE || size > frameLimit(session.styx)) return false;
    if (available < size) break;
    int rc = options_.device->input(session.styx, static_cast<uint16_t>(size), frame);
    session.inputStart += size;
    consumed = true;
    if (rc < 0) return false;
  }
  if (session.failed) return false;
  if (session.inputStart == session.inputEnd) session.inputStart = session.inputEnd = 0;

  size_t left = session.inputEnd - session.inputStart;
  bool incomplete =
      left > 0 && (left < 4 || left < readLe32(session.input.data() + session.inputStart));
  if (incomplete && (!session.partial || consumed)) session.partialSince = Clock::now();
  session.partial = incomplete;
  return true;
}

bool SocketServer::flushOutput(Session& session) {
  while (session.pendingOutput() > 0) {
    ssize_t n = ::send(session.fd, session.output.data() + session.outputSent,
                       session.pendingOutput(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      session.outputSent += static_cast<size_t>(n);
      session.lastActivity = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  if (session.outputSent == session.output.size()) {
    session.output.clear();
    session.outputSent = 0;
  } else if (session.outputSent > options_.outputLimit / 2) {
    session.output.erase(0, session.outputSent);
    session.outputSent = 0;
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
    if (!consumed || session.pendingOutput() >= options_.outputLimit) break;
  }
  return !(session.peerClosed && session.pendingOutput() == 0);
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
    earliest = std::min(earliest, s->lastActivity + std::chrono::milliseconds(options_.idleTimeoutMs));
    if (s->partial) {
      earliest =
          std::min(earliest, s->partialSince + std::chrono::milliseconds(options_.frameTimeoutMs));
    }
  }
  if (earliest == Clock::time_point::max()) return -1;
  return sockets::millisecondsUntil(earliest);
}

void SocketServer::expireSessions(Clock::time_point now) {
  for (size_t i = sessions_.size(); i-- > 0;) {
    const Session& s = *sessions_[i];
    bool idle = now - s.lastActivity >= std::chrono::milliseconds(options_.idleTimeoutMs);
    bool stalled =
        s.partial && now - s.partialSince >= std::chrono::milliseconds(options_.frameTimeoutMs);
    if (idle || stalled) closeSession(i);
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
      bool wantInput = !s->peerClosed && s->pendingOutput() < options_.outputLimit &&
                       s->inputEnd < INPUT_CAPACITY;
      if (wantInput) events |= POLLIN;
      if (s->pendingOutput() > 0) events |= POLLOUT;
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

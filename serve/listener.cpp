/*
 * Opens a listening socket on the first resolved endpoint that works, and hands out its
 * connections. The constructor tries endpoints in turn, closing the descriptor and keeping the
 * reason after each failure, and throws with the last reason if none succeeds. For a Unix socket
 * it also records the file's identity, which the destructor compares before removing the path.
 */
#include "serve/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "client/vireo.h"
#include "transport/socket_address.h"

namespace {

// Keep-alive probes: the first after a minute of silence, then every 10 s;
// a peer that misses 6 in a row is gone.
constexpr int KEEPALIVE_IDLE_S = 60, KEEPALIVE_INTERVAL_S = 10, KEEPALIVE_PROBES = 6;

// A silent peer is given up after about 60 + 6 * 10 = 120 seconds. TCP_NODELAY lets small replies
// leave without waiting for earlier data to be acknowledged.
void keepAlive(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KEEPALIVE_IDLE_S, sizeof KEEPALIVE_IDLE_S);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KEEPALIVE_INTERVAL_S, sizeof KEEPALIVE_INTERVAL_S);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KEEPALIVE_PROBES, sizeof KEEPALIVE_PROBES);
}

}  // namespace

Listener::Listener(const std::string& wanted, unsigned unixMode, long unixGroup) {
  std::vector<sockets::Endpoint> endpoints = sockets::resolveAddress(wanted, true);
  std::string why = "no address";
  for (const sockets::Endpoint& e : endpoints) {
    // Nonblocking matters because several event loops accept from this socket: one that finds the
    // connection already taken gets an error instead of sleeping.
    int fd = ::socket(e.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      why = sockets::errorText(errno);
      continue;
    }
    if (e.family != AF_UNIX) {
      int one = 1;
      // Lets a restarted server bind its port while old connections linger in TIME_WAIT.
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
        // ECONNREFUSED from a socket file means that nobody listens on it; errno is read only
        // after connect() has failed.
        bool refused = probe >= 0 && ::connect(probe, e.address(), e.length) < 0 &&
                       errno == ECONNREFUSED;
        if (probe >= 0) ::close(probe);
        if (refused && ::unlink(path.c_str()) == 0) rc = ::bind(fd, e.address(), e.length);
        // The probe may have changed errno, so the bind's own reason is put back for the message
        // below.
        if (rc < 0 && !refused) errno = EADDRINUSE;
      } else {
        errno = EEXIST;
      }
    }
    if (rc == 0 && e.family == AF_UNIX) {
      // Set before listen(): until then a connect is refused.
      const std::string path = sockets::describeEndpoint(e.address(), e.length);
      // An owner of -1 leaves the owner as it is.
      if ((unixGroup >= 0 && ::chown(path.c_str(), static_cast<uid_t>(-1),
                                     static_cast<gid_t>(unixGroup)) < 0) ||
          ::chmod(path.c_str(), unixMode & 07777) < 0) {
        // Taken before unlink() and close(), which may overwrite errno.
        why = sockets::errorText(errno);
        ::unlink(path.c_str());
        ::close(fd);
        continue;
      }
    }
    if (rc < 0 || ::listen(fd, SOMAXCONN) < 0) {
      why = sockets::errorText(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // With port 0 requested, the kernel's choice can be learned only from the bound socket.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
        e.family != AF_UNIX) {
      address_ = sockets::describeEndpoint(reinterpret_cast<sockaddr*>(&bound), length);
    } else {
      address_ = sockets::describeEndpoint(e.address(), e.length);
    }
    if (e.family == AF_UNIX) {
      socketPath_ = address_;
      struct stat st;
      // Device and inode together identify this file even if the path is later reused.
      if (::lstat(socketPath_.c_str(), &st) == 0) {
        socketDevice_ = st.st_dev;
        socketInode_ = st.st_ino;
      }
    }
    fd_ = fd;
    return;
  }
  throw vireo::Error("cannot listen on " + wanted + ": " + why, -1);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
  if (!socketPath_.empty()) {
    // Only our own file: another server may have taken the path over.
    struct stat st;
    if (::lstat(socketPath_.c_str(), &st) == 0 && st.st_dev == socketDevice_ &&
        st.st_ino == socketInode_) {
      ::unlink(socketPath_.c_str());
    }
  }
}

int Listener::accept() const {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0 && peer.ss_family != AF_UNIX) keepAlive(fd);
  return fd;
}

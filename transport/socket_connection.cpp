/*
 * Connects a stream socket to the first address that takes the connection and runs the version
 * exchange over it before the constructor returns. The descriptor stays non-blocking, so readSome
 * and writeSome may fail with EAGAIN; they only wrap the system calls and leave errno to their
 * caller. A failed exchange closes the socket and throws.
 */
#include "transport/socket_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/vireo.h"
#include "transport/socket_address.h"
#include "transport/socket_wait.h"
#include "wire/bytes.h"
#include "wire/styx.h"

using sockets::Clock;

SocketConnection::SocketConnection(const std::string& address, int timeoutMs)
    : StreamConnection(address, timeoutMs > 0 ? timeoutMs : DEFAULT_TIMEOUT_MS) {
  connectTo(address);
  try {
    msize_ = vireo::startSession(*this, REQUESTED_MSIZE);
  } catch (const vireo::NotConnectedError&) {
    closeDescriptor();
    throw vireo::Error(name() + " closed the connection before answering Tversion", -1);
  } catch (...) {
    closeDescriptor();
    throw;
  }
}

void SocketConnection::connectTo(const std::string& address) {
  std::vector<sockets::Endpoint> endpoints = sockets::resolveAddress(address, false);
  // One deadline covers all addresses: with 10000 ms, a first address that fails after 4000 leaves
  // 6000 for the rest.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs());
  std::string why = "no address";
  for (const sockets::Endpoint& e : endpoints) {
    int fd = ::socket(e.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      why = sockets::errorText(errno);
      continue;
    }
    int rc;
    do {
      rc = ::connect(fd, e.address(), e.length);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 && (errno == EINPROGRESS || errno == EAGAIN)) {
      int events = sockets::waitUntil(fd, POLLOUT, deadline);
      if (events == 0) {
        why = "timed out after " + std::to_string(timeoutMs()) + " ms";
        ::close(fd);
        break;  // the time is spent for every other address too
      }
      // Writability only tells that the attempt has ended; SO_ERROR holds its outcome, 0 for
      // connected. The result goes back into rc and errno so that the check below serves immediate
      // and delayed failures alike.
      int error = 0;
      socklen_t length = sizeof error;
      if (events < 0) {
        error = errno;
      } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) {
        error = errno;
      }
      rc = error == 0 ? 0 : -1;
      errno = error;
    }
    if (rc < 0) {
      why = sockets::errorText(errno);
      ::close(fd);
      continue;
    }
    if (e.family != AF_UNIX) {
      // Each request goes out in one write and waits for its reply.
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    fd_ = fd;
    tcp_ = e.family != AF_UNIX;
    return;
  }
  throw vireo::Error("cannot connect to " + address + ": " + why, -1);
}

ssize_t SocketConnection::readSome(uint8_t* into, size_t length) {
  return ::recv(fd_, into, length, 0);
}

ssize_t SocketConnection::writeSome(const uint8_t* bytes, size_t length) {
  // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default ends the
  // process; this way it is an EPIPE error.
  return ::send(fd_, bytes, length, MSG_NOSIGNAL);
}

void SocketConnection::drainedWithRepliesOwed() {
#ifdef TCP_QUICKACK
  // Quick acknowledgement lasts only until the kernel leaves it again, so
  // it is asked for on each such read.
  if (tcp_) {
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
#endif
}

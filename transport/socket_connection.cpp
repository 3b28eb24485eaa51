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
    : name_(address), timeoutMs_(timeoutMs > 0 ? timeoutMs : DEFAULT_TIMEOUT_MS) {
  connectTo(address);
  try {
    msize_ = vireo::startSession(*this, REQUESTED_MSIZE);
  } catch (const vireo::NotConnectedError&) {
    closeSocket();
    throw vireo::Error(name_ + " closed the connection before answering Tversion", -1);
  } catch (...) {
    closeSocket();
    throw;
  }
}

SocketConnection::~SocketConnection() { closeSocket(); }

void SocketConnection::closeSocket() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  inReply_ = false;
  headLeft_ = bodyLeft_ = 0;
}

void SocketConnection::lost() {
  closeSocket();
  throw vireo::NotConnectedError();
}

void SocketConnection::lose(const std::string& why) {
  closeSocket();
  throw vireo::Error(why, -1);
}

void SocketConnection::connectTo(const std::string& address) {
  std::vector<sockets::Endpoint> endpoints = sockets::resolveAddress(address, false);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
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
        why = "timed out after " + std::to_string(timeoutMs_) + " ms";
        ::close(fd);
        break;  // the time is spent for every other address too
      }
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
    return;
  }
  throw vireo::Error("cannot connect to " + address + ": " + why, -1);
}

void SocketConnection::readExactly(uint8_t* into, size_t length) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  while (length > 0) {
    ssize_t n = ::recv(fd_, into, length, 0);
    if (n > 0) {
      into += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) lost();
    if (errno == EINTR) continue;
    if (errno == ECONNRESET || errno == EPIPE) lost();
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      lose("cannot read from " + name_ + ": " + sockets::errorText(errno));
    }
    int events = sockets::waitUntil(fd_, POLLIN, deadline);
    if (events == 0) {
      lose("timed out after " + std::to_string(timeoutMs_) + " ms waiting for " + name_);
    }
    if (events < 0) lose("cannot wait for " + name_ + ": " + sockets::errorText(errno));
  }
}

void SocketConnection::writeExactly(const uint8_t* bytes, size_t length) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  while (length > 0) {
    ssize_t n = ::send(fd_, bytes, length, MSG_NOSIGNAL);
    if (n > 0) {
      bytes += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) lost();
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      lose("cannot write to " + name_ + ": " + sockets::errorText(errno));
    }
    int events = sockets::waitUntil(fd_, POLLOUT, deadline);
    if (events == 0) {
      lose("timed out after " + std::to_string(timeoutMs_) + " ms sending to " + name_);
    }
    if (events < 0) lose("cannot wait for " + name_ + ": " + sockets::errorText(errno));
    if ((events & POLLOUT) == 0 && (events & (POLLHUP | POLLERR)) != 0) lost();
  }
}

void SocketConnection::beginReply() {
  readExactly(head_, 4);
  uint32_t size = styx::wirebytes::get32(head_);
  if (size < styx::HEADERSIZE || size > msize_) {
    lose("reply of " + std::to_string(size) + " bytes from " + name_ + " is outside 7.." +
         std::to_string(msize_));
  }
  inReply_ = true;
  headLeft_ = 4;
  bodyLeft_ = size - 4;
}

void SocketConnection::skipRest() {
  uint8_t scratch[4096];
  while (bodyLeft_ > 0) {
    uint32_t n = bodyLeft_ < sizeof scratch ? bodyLeft_ : uint32_t(sizeof scratch);
    readExactly(scratch, n);
    bodyLeft_ -= n;
  }
  headLeft_ = 0;
}

void SocketConnection::receive(std::string& into, uint32_t& count) {
  if (fd_ < 0) throw vireo::NotConnectedError();
  if (!inReply_) beginReply();
  uint32_t wanted = count;
  uint32_t fromHead = wanted < headLeft_ ? wanted : headLeft_;
  into.append(reinterpret_cast<const char*>(head_ + (4 - headLeft_)), fromHead);
  headLeft_ -= fromHead;
  uint32_t fromBody = wanted - fromHead;
  if (fromBody > bodyLeft_) fromBody = bodyLeft_;
  if (fromBody > 0) {
    size_t start = into.size();
    into.resize(start + fromBody);
    try {
      readExactly(reinterpret_cast<uint8_t*>(&into[start]), fromBody);
    } catch (...) {
      into.resize(start);
      throw;
    }
    bodyLeft_ -= fromBody;
  }
  count = fromHead + fromBody;
}

void SocketConnection::transmit(std::string& bytes, uint32_t& count) {
  if (fd_ < 0) throw vireo::NotConnectedError();
  if (count > bytes.size()) count = static_cast<uint32_t>(bytes.size());
  if (inReply_) endReply();
  writeExactly(reinterpret_cast<const uint8_t*>(bytes.data()), count);
}

void SocketConnection::endReply() {
  if (fd_ < 0 || !inReply_) return;
  skipRest();
  inReply_ = false;
}

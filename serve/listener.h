// The server's listening socket, TCP or Unix, nonblocking. A Unix socket
// file is created for it and removed with it, as long as it is still its
// own; a stale one, left by a server that is gone, is replaced.
#pragma once

#include <cstdint>
#include <string>

class Listener {
 public:
  // Binds and listens on "host:port" (an empty host is loopback, port 0 a
  // free one) or a socket path. Throws vireo::Error naming the address and
  // reason. A socket file gets unixMode and, unless it is -1, unixGroup
  // before anyone can connect.
  explicit Listener(const std::string& address, unsigned unixMode = 0600, long unixGroup = -1);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  // The address actually bound: the real port, or the socket path.
  const std::string& address() const { return address_; }
  // A connection, nonblocking and close-on-exec, with TCP keep-alive for a
  // TCP peer; -1 with errno as accept4 left it.
  int accept() const;

 private:
  int fd_ = -1;
  std::string address_;
  std::string socketPath_;  // removed at destruction, if still ours
  uint64_t socketDevice_ = 0;
  uint64_t socketInode_ = 0;
};

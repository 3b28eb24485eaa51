// SocketConnection: a Connection to a 9P2000 server over TCP ("host:port")
// or a Unix socket (an address containing "/"). The constructor connects
// and negotiates the version and message size, as every such server
// requires before Tattach.
#pragma once

#include <cstdint>
#include <string>

#include "transport/stream_connection.h"

class SocketConnection : public StreamConnection {
 public:
  static constexpr int DEFAULT_TIMEOUT_MS = 10000;
  static constexpr uint32_t REQUESTED_MSIZE = 65535;

  // Connects within timeoutMs, which also bounds every later wait for the
  // peer. Throws vireo::Error naming the address and the reason when it
  // cannot connect or the server's Rversion is unacceptable. The name is
  // the address as given; a time-out or a closed peer closes the socket.
  explicit SocketConnection(const std::string& address, int timeoutMs = DEFAULT_TIMEOUT_MS);

  // A byte stream out of step cannot be mended: the socket is closed, and
  // every later request is "not connected".
  void distrust() override { closeDescriptor(); }

 protected:
  ssize_t readSome(uint8_t* into, size_t length) override;
  ssize_t writeSome(const uint8_t* bytes, size_t length) override;
  // A server that writes each reply apart without TCP_NODELAY holds the
  // next small one until the last is acknowledged; a delayed ACK would
  // stall every pipelined request behind the first.
  void drainedWithRepliesOwed() override;

 private:
  void connectTo(const std::string& address);
  bool tcp_ = false;
};

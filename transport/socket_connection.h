// SocketConnection: a Connection to a 9P2000 server over TCP ("host:port")
// or a Unix socket (an address containing "/"). The constructor connects
// and negotiates the version and message size, as every such server
// requires before Tattach.
#pragma once

#include <cstdint>
#include <string>

#include "client/connection.h"

class SocketConnection : public vireo::Connection {
 public:
  static constexpr int DEFAULT_TIMEOUT_MS = 10000;
  static constexpr uint32_t REQUESTED_MSIZE = 65535;

  // Connects within timeoutMs, which also bounds every later wait for the
  // peer. Throws vireo::Error naming the address and the reason when it
  // cannot connect or the server's Rversion is unacceptable.
  explicit SocketConnection(const std::string& address, int timeoutMs = DEFAULT_TIMEOUT_MS);
  ~SocketConnection() override;
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  // The address as given.
  const std::string& name() const override { return name_; }
  // False once the peer closed, an I/O failed or a wait timed out.
  bool isConnected() const override { return fd_ >= 0; }
  // Delivers exactly count bytes of the current reply (fewer only where
  // the reply ends). Throws vireo::NotConnectedError when the peer has
  // closed, vireo::Error on a time-out or a reply whose size is out of range.
  void receive(std::string& into, uint32_t& count) override;
  void transmit(std::string& bytes, uint32_t& count) override;
  // Skips what is left of the current reply.
  void endReply() override;
  uint32_t maxMessage() const override { return msize_; }
  // A byte stream out of step cannot be mended: the socket is closed, and
  // every later request is "not connected".
  void distrust() override { closeSocket(); }

  int timeoutMs() const { return timeoutMs_; }

 private:
  void connectTo(const std::string& address);
  void readExactly(uint8_t* into, size_t length);
  void writeExactly(const uint8_t* bytes, size_t length);
  void beginReply();
  void skipRest();
  [[noreturn]] void lose(const std::string& why);
  [[noreturn]] void lost();
  void closeSocket();

  std::string name_;
  int timeoutMs_;
  int fd_ = -1;
  uint32_t msize_ = REQUESTED_MSIZE;
  // Framing of the reply being received: its size field is read ahead to
  // check it, and is handed out before the rest.
  bool inReply_ = false;
  uint8_t head_[4] = {};
  uint32_t headLeft_ = 0;   // bytes of head_ not yet handed out
  uint32_t bodyLeft_ = 0;   // bytes after the size field not yet read
};

// LocalConnection: a loopback to a device served in this process, the
// built-in test device unless another is given. Each connection builds the
// device into a server of its own, so several can be used side by side; a
// request is served during transmit and its reply waits in the connection's
// receive buffer. The session begins with Tversion when the connection is
// made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client/connection.h"
#include "server/orlop.h"
#include "transport/device_source.h"
#include "wire/styx.h"

class LocalConnection : public vireo::Connection {
 public:
  // Begins the session with a Tversion of msize. Throws
  // vireo::CannotConnectError when the device cannot be built.
  explicit LocalConnection(uint32_t msize = styx::MAXMESSAGE);
  explicit LocalConnection(std::shared_ptr<DeviceSource> device,
                           uint32_t msize = styx::MAXMESSAGE);
  ~LocalConnection() override;
  LocalConnection(const LocalConnection&) = delete;
  LocalConnection& operator=(const LocalConnection&) = delete;

  const std::string& name() const override;
  bool isConnected() const override { return true; }
  void receive(std::string& into, uint32_t& count) override;
  void receiveInto(uint8_t* into, uint32_t& count) override;
  void transmit(std::string& bytes, uint32_t& count) override;
  // Leftover bytes stay buffered: a well-formed reply leaves none.
  void endReply() override {}
  // orlop answers each request during its transmit, so a round trip costs
  // nothing and a window would only hold more replies in memory.
  vireo::ConnectionTraits traits() const override {
    vireo::ConnectionTraits t;
    t.maxMessage = msize_;
    t.answersInOrder = true;
    t.pipelinesByDefault = true;
    t.window = 1;
    return t;
  }
  // Whatever the server still had to say belongs to no request.
  void distrust() override;

  // The reply sink given to the device; finds its connection through the
  // server's context.
  static int acceptReply(orlop::StyxServer* server, uint16_t headLength, const uint8_t* head,
                         uint16_t dataLength, const uint8_t* data);

  // Bytes delivered by the server and not yet received.
  size_t buffered() const { return buffer_.size() - readPosition_; }
  orlop::StyxServer& server() { return *server_; }
  // How long a receive waits for another thread's post to answer a held
  // read (0: not at all); then the held reads are flushed and the receive
  // gives nothing, so the call fails rather than hang.
  void setHeldTimeout(int milliseconds) { heldTimeoutMs_ = milliseconds < 0 ? 0 : milliseconds; }
  int heldTimeout() const { return heldTimeoutMs_; }

 private:
  void append(const uint8_t* bytes, size_t length);
  // Until a reply is buffered, while reads are held and time is left.
  void awaitHeld();

  // Received bytes are skipped by position and dropped in bulk, so that a
  // large reply taken in pieces costs linear time.
  std::string buffer_;
  size_t readPosition_ = 0;
  std::shared_ptr<DeviceSource> device_;
  orlop::StyxServer* server_;
  uint32_t msize_ = styx::MAXMESSAGE;
  int heldTimeoutMs_ = 30000;
};

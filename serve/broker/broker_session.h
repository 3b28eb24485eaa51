// One downstream connection of a broker, as the socket server drives it:
// complete frames go to the broker as they come, and replies gather in
// an output buffer of its own, whether made at once or later by the
// device thread (which then calls the waker, so that the server sends them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "serve/broker/broker.h"
#include "serve/served_connection.h"

namespace broker {

class BrokerSession : public ServedConnection {
 public:
  // waker(context) may come from any thread, with the broker's lock held.
  BrokerSession(std::shared_ptr<Broker> broker, size_t replyLimit, Broker::Notify waker,
                void* context);
  ~BrokerSession() override;
  BrokerSession(const BrokerSession&) = delete;
  BrokerSession& operator=(const BrokerSession&) = delete;

  uint8_t* inputRoom(size_t* room) override;
  void received(size_t count) override;
  bool canReceive() const override { return !blocked_; }
  // Also false once more than replyLimit reply bytes wait unread: such a
  // session is closed rather than buffered for without end.
  bool process(size_t outputLimit, bool* consumed) override;
  bool partial() const override { return !blocked_ && input_.size() > taken_; }
  bool established() const override { return broker_->versioned(client_); }
  const char* output() const override { return output_.data() + sentCount_; }
  size_t pendingOutput() const override { return output_.size() - sentCount_; }
  void sent(size_t count) override;

 private:
  std::shared_ptr<Broker> broker_;
  Broker::Client* client_;
  size_t replyLimit_;
  std::string input_;  // bytes not yet taken as frames, from taken_ on
  size_t taken_ = 0;
  bool blocked_ = false;  // a whole frame waits for the broker to take more
  std::string output_;
  size_t sentCount_ = 0;
};

}  // namespace broker

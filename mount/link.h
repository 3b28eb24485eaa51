// Reads and writes of several threads in flight together on one
// connection: the thread that finds the link free sends every request
// waiting (up to the connection's window) back to back and hands each its
// reply, so that processes reading at once share each round trip.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "client/connection.h"
#include "wire/styx.h"

namespace wicket_mount {

class Link {
 public:
  struct Request {
    styx::StyxMessage message;  // a Tread, whose data goes to target, or a Twrite
    uint8_t* target = nullptr;
    uint32_t count = 0;         // what the reply read or took
    bool failed = false;
    bool lost = false;          // the connection went with it
    bool interrupted = false;   // given up before it was sent
    std::string error;
    bool done = false;
  };

  Link(vireo::Connection& connection, std::function<std::unique_lock<std::mutex>()> hold)
      : connection_(connection), hold_(std::move(hold)) {}

  // Returns once the request is answered, or once interrupted() says to
  // give up on it while it still waits to be sent (asked every 20 ms);
  // its fields say how. One already sent waits for its reply, which the
  // connection's time-out bounds.
  void run(Request& request, const std::function<bool()>& interrupted);

 private:
  void send(std::deque<Request*>& batch);

  vireo::Connection& connection_;
  std::function<std::unique_lock<std::mutex>()> hold_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::deque<Request*> waiting_;
  bool sending_ = false;
};

}  // namespace wicket_mount

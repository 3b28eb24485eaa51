// Reads and writes of several threads in flight together on one
// connection: a thread of the link's own sends every request waiting (up
// to the connection's window) back to back and hands each its reply, so
// that processes reading at once share each round trip. The requesting
// threads stay free to notice their caller's interrupt and have the
// requests in flight flushed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "client/connection.h"
#include "client/stopping.h"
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
    bool interrupted = false;   // given up: not sent, or flushed
    std::string error;
    bool done = false;
    bool sent = false;          // in the batch on the wire
    bool stopAsked = false;     // its caller was interrupted while it was sent
  };

  Link(vireo::Connection& connection, std::function<std::unique_lock<std::mutex>()> hold)
      : connection_(connection), hold_(std::move(hold)) {}
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Returns once the request is answered, or once interrupted() says to
  // give up on it (asked every 20 ms); its fields say how. One already
  // sent is flushed, with the rest of its batch, which goes out again.
  void run(Request& request, const std::function<bool()>& interrupted);

 private:
  void serve();
  void send(std::deque<Request*>& batch, uint64_t generation);

  vireo::Connection& connection_;
  std::function<std::unique_lock<std::mutex>()> hold_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::condition_variable wanted_;
  std::deque<Request*> waiting_;
  vireo::Canceller canceller_;
  std::thread sender_;  // started by the first request, after any detaching fork
  bool closing_ = false;
};

}  // namespace wicket_mount

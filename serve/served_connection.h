// What the socket server drives for one accepted connection: bytes in,
// replies out. A SocketSession answers them with a tree of its own; a
// BrokerSession forwards them to a shared device, whose replies come later
// from another thread (the server is then told through its waker).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "client/tap.h"

class ServedConnection {
 public:
  virtual ~ServedConnection() = default;
  // Where the next received bytes go and how many fit (0: none now).
  virtual uint8_t* inputRoom(size_t* room) = 0;
  virtual void received(size_t count) = 0;
  virtual bool canReceive() const = 0;
  // Serves what has come and gathers replies while fewer than outputLimit
  // bytes wait; false when the connection must be closed.
  virtual bool process(size_t outputLimit, bool* consumed) = 0;
  // An incomplete frame waits for its rest.
  virtual bool partial() const = 0;
  virtual bool established() const = 0;
  virtual const char* output() const = 0;
  virtual size_t pendingOutput() const = 0;
  virtual void sent(size_t count) = 0;
  // Shows or counts every request taken and reply made from now on; a
  // kind that cannot leaves it unwatched.
  virtual void watch(std::unique_ptr<vireo::Tap>) {}
  virtual const vireo::Tap* tap() const { return nullptr; }
};

// What a carrier (a LocalConnection, each session of a SocketServer) serves:
// a tree built into a server of the carrier's own. The built-in test device
// is one; a binding's devices are others.
#pragma once

#include <cstdint>
#include <memory>

#include "server/orlop.h"

class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  // Builds the tree into server (releasing what it held before) with the
  // carrier's sink and context. False when it cannot; server is then
  // released.
  virtual bool build(orlop::StyxServer& server, orlop::ReplySink sink, void* context) = 0;
  // For a carrier with held reads and nothing else to do: waits up to
  // timeoutMs for what other threads posted to server's tree and applies it
  // on the calling thread (which may answer held reads). False when nothing
  // came; a device that never posts returns at once.
  virtual bool awaitPosts(orlop::StyxServer& server, int timeoutMs) {
    (void)server;
    (void)timeoutMs;
    return false;
  }
  // A carrier whose thread sleeps elsewhere (an event loop) is told of posts
  // by wake(context), from the posting thread; it then calls
  // awaitPosts(server, 0) on its own thread.
  virtual void setWaker(orlop::StyxServer& server, void (*wake)(void*), void* context) {
    (void)server;
    (void)wake;
    (void)context;
  }
};

// The built-in test device (each build a device of its own).
std::shared_ptr<DeviceSource> testDevice();

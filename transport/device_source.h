// What a carrier (a LocalConnection, each session of a SocketServer) serves:
// a tree built into a server of the carrier's own, and the way each request
// reaches it. The built-in test device is one; a binding's devices are
// others.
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
  // Serves one request of a server this device was built into, as
  // serverInput does; a device may need more around it.
  virtual int input(orlop::StyxServer& server, uint16_t length, uint8_t* bytes) {
    return orlop::serverInput(&server, length, bytes);
  }
};

// The built-in test device (each build a device of its own).
std::shared_ptr<DeviceSource> testDevice();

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
};

// The built-in test device (each build a device of its own).
std::shared_ptr<DeviceSource> testDevice();

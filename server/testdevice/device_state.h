// State that belongs to one built test device, hung on StyxServer::device.
#pragma once

#include <cstdint>

#include "server/orlop.h"
#include "server/testdevice/testdevice.h"

namespace orlop {
namespace testdevice {

constexpr int DATA_BUFFER_SIZE = 64;

struct DeviceState {
  uint32_t dataInCrc = 0;
  uint32_t dataOutCrc = 0;
  uint8_t dataBuffer[DATA_BUFFER_SIZE] = {};
  StyxNode* boolNode = nullptr;  // whose access "boolr" and "boolw" switch
  // The kinds' own handlers of "data", "boolr" and "boolw"; the device's
  // wrappers call them with the device named for their getters and setters.
  NodeHandlers dataKind = {};
  NodeHandlers boolrKind = {};
  NodeHandlers boolwKind = {};
  TraceSink trace = nullptr;     // null: standard output
  void* traceContext = nullptr;
};

inline DeviceState* deviceOf(const StyxFid* fid) {
  if (fid == nullptr || fid->server == nullptr) return nullptr;
  return static_cast<DeviceState*>(fid->server->device);
}

}  // namespace testdevice
}  // namespace orlop

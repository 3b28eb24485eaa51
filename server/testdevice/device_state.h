// State that belongs to one built test device: owned through
// StyxServer::device, reached by its handlers as their node's aux or their
// kind's context.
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
  TraceSink trace = nullptr;     // null: the platform's console
  void* traceContext = nullptr;
};

// The device of a hand-written per-device file, made with it as aux.
inline DeviceState* deviceOf(const StyxFid* fid) {
  if (fid == nullptr || fid->node == nullptr) return nullptr;
  return static_cast<DeviceState*>(fid->node->aux);
}

}  // namespace testdevice
}  // namespace orlop

#include <cstdio>
#include <cstring>

#include "server/testdevice/files.h"

namespace orlop {
namespace testdevice {
namespace {

// The kinds' getters and setters take no context, so the device whose
// handler is running is named here for the duration of the call. Per
// thread, because devices may be served from several threads at once.
thread_local DeviceState* servingDevice = nullptr;

class Serving {
 public:
  explicit Serving(DeviceState* device) : previous_(servingDevice) { servingDevice = device; }
  ~Serving() { servingDevice = previous_; }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

 private:
  DeviceState* previous_;
};

void getData(uint16_t* length, const uint8_t** bytes) {
  if (servingDevice == nullptr) {
    *length = 0;
    *bytes = nullptr;
    return;
  }
  if (*length > DATA_BUFFER_SIZE) *length = DATA_BUFFER_SIZE;
  *bytes = servingDevice->dataBuffer;
}

void setData(uint16_t* length, const uint8_t* bytes) {
  if (servingDevice == nullptr || bytes == nullptr) {
    *length = 0;
    return;
  }
  if (*length > DATA_BUFFER_SIZE) *length = DATA_BUFFER_SIZE;
  std::memcpy(servingDevice->dataBuffer, bytes, *length);
}

// The new mode goes to the console as a trace for whoever watches it.
void switchRead(int value) {
  if (servingDevice == nullptr || servingDevice->boolNode == nullptr) return;
  StyxNode* node = servingDevice->boolNode;
  setNodeAccess(node, value, nodeWritable(node));
  char line[16];
  const int n = std::snprintf(line, sizeof line, "%lo\n", static_cast<unsigned long>(node->entry.mode));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof line) return;
  if (servingDevice->trace != nullptr) {
    servingDevice->trace(servingDevice->traceContext, line, static_cast<size_t>(n));
    return;
  }
  std::fputs(line, stdout);
  std::fflush(stdout);
}

void switchWrite(int value) {
  if (servingDevice == nullptr || servingDevice->boolNode == nullptr) return;
  StyxNode* node = servingDevice->boolNode;
  setNodeAccess(node, nodeReadable(node), value);
}

int dataRead(StyxFid* fid, uint16_t count, uint32_t offset) {
  DeviceState* device = deviceOf(fid);
  if (device == nullptr || device->dataKind.read == nullptr) return -1;
  Serving serving(device);
  return device->dataKind.read(fid, count, offset);
}

int dataWrite(StyxFid* fid, uint16_t* count, const uint8_t* data, uint32_t offset) {
  DeviceState* device = deviceOf(fid);
  if (device == nullptr || device->dataKind.write == nullptr) return -1;
  Serving serving(device);
  return device->dataKind.write(fid, count, data, offset);
}

int readSwitchWrite(StyxFid* fid, uint16_t* count, const uint8_t* data, uint32_t offset) {
  DeviceState* device = deviceOf(fid);
  if (device == nullptr || device->boolrKind.write == nullptr) return -1;
  Serving serving(device);
  return device->boolrKind.write(fid, count, data, offset);
}

int writeSwitchWrite(StyxFid* fid, uint16_t* count, const uint8_t* data, uint32_t offset) {
  DeviceState* device = deviceOf(fid);
  if (device == nullptr || device->boolwKind.write == nullptr) return -1;
  Serving serving(device);
  return device->boolwKind.write(fid, count, data, offset);
}

}  // namespace

StyxNode* createDataFile(StyxServer* server, StyxNode* parent, DeviceState* device) {
  StyxNode* node = createBufferFile(server, parent, "data", getData, setData);
  if (node == nullptr) return nullptr;
  device->dataKind = node->handlers;
  node->handlers.read = dataRead;
  node->handlers.write = dataWrite;
  return node;
}

StyxNode* createReadSwitch(StyxServer* server, StyxNode* parent, DeviceState* device) {
  StyxNode* node = createBoolFile(server, parent, "boolr", nullptr, switchRead);
  if (node == nullptr) return nullptr;
  device->boolrKind = node->handlers;
  node->handlers.write = readSwitchWrite;
  return node;
}

StyxNode* createWriteSwitch(StyxServer* server, StyxNode* parent, DeviceState* device) {
  StyxNode* node = createBoolFile(server, parent, "boolw", nullptr, switchWrite);
  if (node == nullptr) return nullptr;
  device->boolwKind = node->handlers;
  node->handlers.write = writeSwitchWrite;
  return node;
}

}  // namespace testdevice
}  // namespace orlop

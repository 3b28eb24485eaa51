// The file kinds whose getters and setters belong to one device: they get
// it as their context.
#include <cstdio>
#include <cstring>

#include "server/platform.h"
#include "server/testdevice/files.h"

namespace orlop {
namespace testdevice {
namespace {

DeviceState* asDevice(void* context) { return static_cast<DeviceState*>(context); }

// The length goes both ways: 100 comes back as 64, while 10 stays 10. The caller gets a pointer
// into the live buffer, not a copy.
void getData(void* context, uint16_t* length, const uint8_t** bytes) {
  if (*length > DATA_BUFFER_SIZE) *length = DATA_BUFFER_SIZE;
  *bytes = asDevice(context)->dataBuffer;
}

// A longer write is cut to 64 bytes and the caller learns the new length. A shorter one replaces
// only the start: three bytes leave the other 61 as they were.
void setData(void* context, uint16_t* length, const uint8_t* bytes) {
  if (*length > DATA_BUFFER_SIZE) *length = DATA_BUFFER_SIZE;
  std::memcpy(asDevice(context)->dataBuffer, bytes, *length);
}

// The new mode goes to the console as a trace for whoever watches it.
void switchRead(void* context, int value) {
  StyxNode* node = asDevice(context)->boolNode;
  if (node == nullptr) return;
  // Only the read side changes; the write side is passed back as it stands.
  setNodeAccess(node, value, nodeWritable(node));
  char line[16];
  const int n = std::snprintf(line, sizeof line, "%lo\n", static_cast<unsigned long>(node->entry.mode));
  // snprintf returns the length it needed, so 16 or more means the line was cut, and it is then
  // not traced. Octal mode 644 gives n = 4 with the newline.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof line) return;
  const DeviceState* device = asDevice(context);
  if (device->trace != nullptr) {
    device->trace(device->traceContext, line, static_cast<size_t>(n));
    return;
  }
  platformTrace(line);
}

void switchWrite(void* context, int value) {
  StyxNode* node = asDevice(context)->boolNode;
  if (node == nullptr) return;
  // The mirror of switchRead: the read side is kept, and nothing is traced.
  setNodeAccess(node, nodeReadable(node), value);
}

}  // namespace

StyxNode* createDataFile(StyxServer* server, StyxNode* parent, DeviceState* device) {
  return createBufferFile(server, parent, "data", getData, setData, device);
}

StyxNode* createReadSwitch(StyxServer* server, StyxNode* parent, DeviceState* device) {
  return createBoolFile(server, parent, "boolr", nullptr, switchRead, device);
}

StyxNode* createWriteSwitch(StyxServer* server, StyxNode* parent, DeviceState* device) {
  return createBoolFile(server, parent, "boolw", nullptr, switchWrite, device);
}

}  // namespace testdevice
}  // namespace orlop

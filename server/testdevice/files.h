// The hand-written files of the test device and the device-bound kinds.
#pragma once

#include "server/orlop.h"
#include "server/testdevice/device_state.h"

namespace orlop {
namespace testdevice {

extern const NodeHandlers MESSAGE_HANDLERS;     // "msg"
extern const NodeHandlers COUNTER_HANDLERS;     // "inc"
extern const NodeHandlers STRING_HANDLERS;      // "str"
extern const NodeHandlers DATA_IN_HANDLERS;     // "datain"
extern const NodeHandlers DATA_IN_CRC_HANDLERS; // "dataincrc"
extern const NodeHandlers DATA_OUT_HANDLERS;    // "dataout"
extern const NodeHandlers DATA_OUT_CRC_HANDLERS;// "dataoutcrc"

// The data buffer and the two access switches are file kinds whose getters
// and setters need the device they belong to; these make the node with its
// kind and route its handlers through the device.
StyxNode* createDataFile(StyxServer* server, StyxNode* parent, DeviceState* device);
StyxNode* createReadSwitch(StyxServer* server, StyxNode* parent, DeviceState* device);
StyxNode* createWriteSwitch(StyxServer* server, StyxNode* parent, DeviceState* device);

}  // namespace testdevice
}  // namespace orlop

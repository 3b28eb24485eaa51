/*
 * Builds one test device on a server: it initialises the server, allocates the state that belongs
 * to this device, attaches it and creates a fixed tree of files. The creating functions are chains
 * of && that end at the first node that cannot be made, and buildTestDevice then releases the
 * server and returns null. Files whose handlers need the device get its state as their aux or
 * context; the others work on values shared by the process. The releaseDevice hook frees the state
 * and also marks the server as carrying this kind of device.
 */
#include <cstring>
#include <new>

#include "server/alloc.h"
#include "server/testdevice/files.h"
#include "server/testdevice/shared_values.h"
#include "server/testdevice/testdevice.h"

namespace orlop {
namespace {

using namespace testdevice;

// The null ends the table, since createEnumFile is given no count. Both name tables read the same
// stored index: 1 is "pear" here and "sheep" in BEAST_NAMES, while 5 has a name only here.
const char* const FRUIT_NAMES[] = {"apple", "pear", "plum", "cherry", "waaaaay_toooo_loooongggg",
                                   "more extra stuff etc. blah", nullptr};
const char* const BEAST_NAMES[] = {"goat", "sheep", "ox", "cow", "mmmbbbaaaaaaaaaaaaaaa", nullptr};

// Through the server's allocator, so that its out-of-memory tests reach
// the device too.
DeviceState* newDeviceState() {
  void* block = allocZeroed(sizeof(DeviceState));
  // The constructor must run in the block so that the member initialisers take effect. An object
  // made this way is not to be deleted: releaseDeviceState undoes the two steps one by one.
  return block ? new (block) DeviceState() : nullptr;
}

void releaseDeviceState(StyxServer* server) {
  if (DeviceState* device = static_cast<DeviceState*>(server->device)) {
    device->~DeviceState();
    releaseMemory(device);
  }
  // With both pointers cleared, a second call finds nothing to free and setTraceSink refuses the
  // server.
  server->device = nullptr;
  server->releaseDevice = nullptr;
}

// Creation order fixes the qid paths (the root is 0), so clients may rely on
// them: do not reorder.
bool createRootFiles(StyxServer* server) {
  // The && operator runs its operands from left to right, which keeps the numbers at the right in
  // step with the order of creation. The aux is null because these handlers never look for a
  // DeviceState.
  return createNode(server, nullptr, false, "msg", &MESSAGE_HANDLERS, nullptr)       // 1
         && createNode(server, nullptr, false, "inc", &COUNTER_HANDLERS, nullptr)    // 2
         && createNode(server, nullptr, false, "str", &STRING_HANDLERS, nullptr)     // 3
         && createNode(server, nullptr, false, "no_open", nullptr, nullptr);         // 4
}

bool createStreams(StyxServer* server, DeviceState* device) {
  StyxNode* lg = createDirectory(server, nullptr, "lg");                             // 5
  // The device goes in as aux, where deviceOf looks for it; with a null aux these handlers would
  // return -1.
  return lg && createNode(server, lg, false, "datain", &DATA_IN_HANDLERS, device)    // 6
         && createNode(server, lg, false, "dataincrc", &DATA_IN_CRC_HANDLERS, device)     // 7
         && createNode(server, lg, false, "dataout", &DATA_OUT_HANDLERS, device)          // 8
         && createNode(server, lg, false, "dataoutcrc", &DATA_OUT_CRC_HANDLERS, device);  // 9
}

// A firmware may leave the floating-point file out: formatting and parsing
// floats is the largest part of its C library.
bool createFloat(StyxServer* server, StyxNode* util) {
#if ORLOP_TESTDEVICE_FLOAT
  return createFloatFile(server, util, "float", getFloat, setFloat, "number %06.6f") != nullptr;  // 26
#else
  (void)server;
  (void)util;
  // Leaving the file out counts as success, or the whole build would fail. It is the last node
  // made, so no other qid path shifts.
  return true;
#endif
}

bool createUtilities(StyxServer* server, DeviceState* device) {
  StyxNode* util = createDirectory(server, nullptr, "util");                          // 10
  if (util == nullptr) return false;
  // The node is kept because the switches made below, 22 and 23, change its access; while it is
  // null they do nothing.
  device->boolNode = createBoolFile(server, util, "bool", getBoolean, setBoolean);    // 11
  return device->boolNode
         && createTextFile(server, util, "msg", "Do not multiply objects without necessity")  // 12
         && createDataFile(server, util, device)                                      // 13
         && createSignedFile(server, util, "s32", getSigned, setSigned)               // 14
         && createUnsignedFile(server, util, "u32", getUnsigned, setUnsigned, 0)      // 15
         && createUnsignedFile(server, util, "u32hex", getHex, setHex, 1)             // 16
         && createUnsignedFile(server, util, "u32hex2", getHex, setHex, 2)            // 17
         && createUnsignedFile(server, util, "u32hex4", getHex, setHex, 4)            // 18
         && createUnsignedFile(server, util, "u32hex6", getHex, setHex, 6)            // 19
         && createUnsignedFile(server, util, "u32hex8", getHex, setHex, 8)            // 20
         && createUnsignedFile(server, util, "u32hex9", getHex, setHex, 9)            // 21
         && createReadSwitch(server, util, device)                                    // 22
         && createWriteSwitch(server, util, device)                                   // 23
         && createEnumFile(server, util, "enum", getEnumIndex, setEnumIndex, FRUIT_NAMES, 0)  // 24
         && createEnumFile(server, util, "enumstr", getEnumIndex, setEnumIndex, BEAST_NAMES,
                           1)                                                         // 25
         && createFloat(server, util);                                                // 26
}

}  // namespace

StyxServer* buildTestDevice(StyxServer& server, ReplySink sink, void* context) {
  if (serverInit(&server, nullptr, sink, context) != 0) return nullptr;
  DeviceState* device = newDeviceState();
  if (device == nullptr) {
    // The server is already initialised here, so a failed allocation has to undo that too.
    serverRelease(&server);
    return nullptr;
  }
  // The buffer starts as 64 dots, not as the zero bytes its initialiser leaves.
  std::memset(device->dataBuffer, '.', sizeof device->dataBuffer);
  // State and hook are attached before the first node is made, so a build that fails halfway
  // leaves the state reachable from the server.
  server.device = device;
  server.releaseDevice = releaseDeviceState;
  if (!createRootFiles(&server) || !createStreams(&server, device) || !createUtilities(&server, device)) {
    serverRelease(&server);
    return nullptr;
  }
  return &server;
}

bool setTraceSink(StyxServer& server, TraceSink sink, void* context) {
  auto* device = static_cast<DeviceState*>(server.device);
  // The device pointer is untyped, and the cast holds only for state attached here. The hook
  // proves that, since releaseDeviceState is local to this file.
  if (device == nullptr || server.releaseDevice != releaseDeviceState) return false;
  // A null sink sends the traces back to the platform's console. The context is only stored, so it
  // must stay valid for as long as the sink uses it.
  device->trace = sink;
  device->traceContext = context;
  return true;
}

}  // namespace orlop

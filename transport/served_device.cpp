/*
 * Hands out one shared built-in device, made on the first call; building a server from it fails
 * when buildTestDevice returns null.
 */
#include "transport/served_device.h"

#include "server/testdevice/testdevice.h"

namespace {

class TestDevice : public ServedDevice {
 public:
  bool build(orlop::StyxServer& server, orlop::ReplySink sink, void* context) override {
    return orlop::buildTestDevice(server, sink, context) != nullptr;
  }
};

}  // namespace

std::shared_ptr<ServedDevice> testDevice() {
  static const std::shared_ptr<ServedDevice> device = std::make_shared<TestDevice>();
  return device;
}

/*
 * Offers the built-in test device through one shared, stateless DeviceSource, which builds into
 * the server it is given and turns a null result into false.
 */
#include "transport/device_source.h"

#include "server/testdevice/testdevice.h"

namespace {

class TestDevice : public DeviceSource {
 public:
  bool build(orlop::StyxServer& server, orlop::ReplySink sink, void* context) override {
    return orlop::buildTestDevice(server, sink, context) != nullptr;
  }
};

}  // namespace

std::shared_ptr<DeviceSource> testDevice() {
  static const std::shared_ptr<DeviceSource> device = std::make_shared<TestDevice>();
  return device;
}

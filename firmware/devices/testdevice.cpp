// The test device as a firmware image. Its tree stays exactly the test
// device's; the diagnostics go to the console only.
#include "serve.h"
#include "server/testdevice/testdevice.h"

namespace {

bool build(orlop::StyxServer* server, orlop::StreamCarrier* carrier) {
  return orlop::buildTestDevice(*server, orlop::carrierSink, carrier) != nullptr;
}

}  // namespace

extern "C" void application() { firmware::serve(build); }

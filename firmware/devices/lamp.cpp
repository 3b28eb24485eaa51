// The lamp of the device guide as a firmware image, with the diagnostics
// file a product would ship beside its own files.
#include "device.h"
#include "diagnostics.h"
#include "serve.h"

namespace {

Lamp lamp;

bool build(orlop::StyxServer* server, orlop::StreamCarrier* carrier) {
  return orlop::serverInit(server, nullptr, orlop::carrierSink, carrier) == 0 &&
         buildLamp(server, &lamp) && diagnostics::addFile(server, nullptr, carrier) != nullptr;
}

}  // namespace

extern "C" void application() { firmware::serve(build); }

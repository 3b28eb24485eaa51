// The module's side of devices modelled in Python: the _DeviceModel type
// (wicket.Device derives from it) and the device an argument stands for.
#pragma once

#include <memory>

#include "binding/python_module/support.h"
#include "transport/device_source.h"

namespace wicket {

void defineDevice(nb::module_& m);
// GadgetServer, where the gadget carrier is built (Linux).
void defineGadget(nb::module_& m);

// The device of a wicket.Device argument, or of a callable that makes one
// for each connection; TypeError for anything else.
std::shared_ptr<DeviceSource> deviceSourceOf(nb::handle device);

}  // namespace wicket

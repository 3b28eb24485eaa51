// The module's classes, each defined in a file of its own, in the order
// module.cpp defines them: a base before what derives from it.
#pragma once

#include "binding/python_module/support.h"

namespace wicket {

void defineConnection(nb::module_& m);
// Connection's trace, capture and statistics methods.
void defineConnectionTap(nb::module_& m);
void defineLocalConnection(nb::module_& m);
// USBConnection, and _usb_devices beside it.
void defineUSBConnection(nb::module_& m);
void defineClient(nb::module_& m);
void defineFile(nb::module_& m);
void defineDirectory(nb::module_& m);
void defineDirent(nb::module_& m);
void defineSignedMethod(nb::module_& m);
void defineCancelling(nb::module_& m);
void defineSocketConnection(nb::module_& m);
void defineServer(nb::module_& m);
void defineSerialConnection(nb::module_& m);
void defineDevice(nb::module_& m);
// Mount, where the FUSE mount is built.
void defineMount(nb::module_& m);
// GadgetServer, where the gadget carrier is built (Linux).
void defineGadgetServer(nb::module_& m);

}  // namespace wicket

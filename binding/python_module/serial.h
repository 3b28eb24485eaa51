// SerialConnection, the module's type for Styx over a serial line.
#pragma once

#include "binding/python_module/support.h"

namespace wicket {

void defineSerial(nb::module_& m);

}  // namespace wicket

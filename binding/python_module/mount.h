// The module's FUSE mount type.
#pragma once

#include "binding/python_module/support.h"

namespace wicket {

void defineMount(nb::module_& m);

}  // namespace wicket

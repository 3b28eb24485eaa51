// The device a connection's or server's argument stands for: a
// wicket.Device, or a callable that makes one.
#pragma once

#include <memory>

#include "binding/python_module/support.h"
#include "transport/device_source.h"

namespace wicket {

// The device of a wicket.Device argument, or of a callable that makes one
// for each connection; TypeError for anything else.
std::shared_ptr<DeviceSource> deviceSourceOf(nb::handle device);

}  // namespace wicket

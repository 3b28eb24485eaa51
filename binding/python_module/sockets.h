// SocketConnection and Server, the module's types for 9P2000 over sockets.
#pragma once

#include "binding/python_module/support.h"

namespace wicket {

void defineSockets(nb::module_& m);

}  // namespace wicket

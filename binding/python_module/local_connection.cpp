// LocalConnection: a device simulated inside this process.
#include <memory>

#include "binding/c/vireo_c_device.h"
#include "binding/python_module/device.h"
#include "binding/python_module/objects.h"
#include "binding/python_module/types.h"

namespace wicket {

// Registers a connection type whose device lives in this process. The constructor turns the
// optional Python object into a DeviceSource, has the C interface build a connection from it, and
// fills in the Python object last.
void defineLocalConnection(nb::module_& m) {
  nb::class_<PyLocalConnection, PyConnection>(
      m, "LocalConnection", nb::type_slots(KeepsAlive<PyLocalConnection, &PyLocalConnection::device>::slots),
      "A connection to a simulated device inside this process: the built-in\n"
      "test device, or a wicket.Device. Each LocalConnection has a tree of its\n"
      "own; the test device's counters and typed values, like a Device's\n"
      "callables, are shared by all of them.")
      .def(
          "__init__",
          [](PyLocalConnection* self, nb::handle device) {
            std::shared_ptr<DeviceSource> served;
            // Done before the interpreter's lock is let go, since it works on a Python object. For
            // None, served stays empty, and that is what selects the test device below.
            if (!device.is_none()) served = deviceSourceOf(device);
            vireo_connection* raw = unlocked([&] {
              return served ? vireo_device_connection_new(std::move(served))
                            : vireo_local_connection_new();
            });
            if (raw == nullptr && !device.is_none()) raiseStyxError();
            // The storage of self is raw until this line, so an exception raised above leaves no
            // half-built connection behind.
            new (self) PyLocalConnection();
            self->handle = adopt<vireo_connection, vireo_connection_delete>(raw);
            self->device = nb::borrow(device);
          },
          nb::arg("device").none() = nb::none(),
          nb::sig("def __init__(self, device: object = None) -> None"),
          "Builds a fresh tree of device (the test device when None; or a\n"
          "callable that makes a Device) and connects to it.");
}

}  // namespace wicket

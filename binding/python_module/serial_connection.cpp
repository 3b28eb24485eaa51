// SerialConnection: a device serving Styx on a serial line.
#include <string>

#include "binding/c/vireo_c_serial.h"
#include "binding/python_module/class_helpers.h"
#include "binding/python_module/objects.h"
#include "binding/python_module/types.h"

namespace wicket {

namespace {

// Registers a connection type that reaches its device over a serial line. The struct adds nothing
// to PyConnection, but nanobind needs a separate C++ type for each Python class; whatever works on
// a PyConnection's handle works on this one too.
struct PySerialConnection : PyConnection {};

}  // namespace

void defineSerialConnection(nb::module_& m) {
  nb::class_<PySerialConnection, PyConnection>(
      m, "SerialConnection",
      "A connection to a device that serves Styx on a serial line: a tty, a USB\n"
      "CDC-ACM port or a pseudo-terminal, used in raw mode. Opens the line, lets\n"
      "it go quiet and negotiates at once; StyxError says why when it cannot.")
      .def(
          "__init__",
          [](PySerialConnection* self, nb::handle path, unsigned baud, int timeout_ms) {
            // text owns the bytes that c_str() lends to the call below, so it has to outlive that
            // call.
            std::string text = pathArgument(path);
            vireo_connection* raw = checked(
                [&] { return vireo_serial_connection_new(text.c_str(), baud, timeout_ms); });
            // Reached only when the line was opened; after a failure the object stays
            // uninitialised, which handleOf reports as an empty handle.
            new (self) PySerialConnection();
            self->handle = adopt<vireo_connection, vireo_connection_delete>(raw);
          },
          nb::arg("path"), nb::arg("baud") = 115200, nb::arg("timeout_ms") = 10000,
          nb::sig("def __init__(self, path: str | bytes, baud: int = 115200, "
                  "timeout_ms: int = 10000) -> None"),
          "Opens path at baud; timeout_ms bounds every wait for the device. A\n"
          "request that times out raises StyxError, and the next one finds the\n"
          "line in step again.");
}

}  // namespace wicket

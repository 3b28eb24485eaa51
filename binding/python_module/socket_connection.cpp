// SocketConnection: a Styx server over TCP or a Unix socket.
#include <string>

#include "binding/c/vireo_c_socket.h"
#include "binding/python_module/class_helpers.h"
#include "binding/python_module/objects.h"
#include "binding/python_module/types.h"

namespace wicket {

namespace {

// Adds no members to PyConnection. nanobind ties one C++ type to one Python class, so the
// connection needs a type of its own to appear as SocketConnection.
struct PySocketConnection : PyConnection {};

}  // namespace

void defineSocketConnection(nb::module_& m) {
  nb::class_<PySocketConnection, PyConnection>(
      m, "SocketConnection",
      "A connection to a Styx (9P2000) server over TCP, as \"host:port\", or over\n"
      "a Unix socket, as its path (any address with a \"/\"). Connects and\n"
      "negotiates at once; StyxError says why when it cannot.")
      .def(
          "__init__",
          [](PySocketConnection* self, nb::handle address, int timeout_ms) {
            // Converted while the interpreter lock is held, since this calls Python's API. The
            // string is a local of the whole lambda, so the pointer from c_str() stays valid
            // throughout the connect.
            std::string text = pathArgument(address);
            vireo_connection* raw =
                checked([&] { return vireo_socket_connection_new(text.c_str(), timeout_ms); });
            // self is raw storage at this point, which nanobind leaves to __init__ to fill.
            // Constructing it after the connect means that a failure raises with nothing half
            // built.
            new (self) PySocketConnection();
            self->handle = adopt<vireo_connection, vireo_connection_delete>(raw);
          },
          nb::arg("address"), nb::arg("timeout_ms") = 10000,
          nb::sig("def __init__(self, address: str | bytes, timeout_ms: int = 10000) -> None"),
          "Connects to address; timeout_ms bounds the connect and every later\n"
          "wait for the server.");
}

}  // namespace wicket

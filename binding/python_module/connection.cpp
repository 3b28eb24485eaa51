// Connection, the base of every connection: closing, pipelining and the
// window of bulk transfers.
#include "binding/python_module/class_helpers.h"
#include "binding/python_module/objects.h"
#include "binding/python_module/types.h"

namespace wicket {

namespace {

// Every call that takes the connection's lock lets the interpreter go
// first: a call in progress may be waiting for a callback of the device.

// Shuts the transport, so that clients still holding the connection get
// "not connected", then lets the handle go.
void closeConnection(nb::handle self) {
  // The argument is a plain handle, not a PyConnection&, because __del__ can arrive for an object
  // that was never fully constructed; the type therefore has to be tested by hand.
  if (!nb::isinstance<PyConnection>(self)) raiseCannotConvert(self, "wicket.Connection");
  // If __init__ raised, or a subclass did not call it, there is no constructed PyConnection whose
  // fields could be read.
  if (!nb::inst_ready(self)) return;
  // Moved out while the interpreter lock is still held, so a second close, or another thread,
  // finds the object already closed. Calls under way go on with their own copies of the handle.
  Handle<vireo_connection> handle = std::move(nb::inst_ptr<PyConnection>(self)->handle);
  if (handle) unlocked([&] { vireo_connection_close(handle.get()); });
}

}  // namespace

// Registers the base class and the settings shared by every kind of connection. Setters demand an
// open handle and raise without one, while the matching getters answer False or 0 for a closed
// connection. It has to run before a class deriving from PyConnection is registered, as nanobind
// looks the base up by its type.
void defineConnection(nb::module_& m) {
  nb::class_<PyConnection> cls(m, "Connection",
                             "The common base of connections. A plain Connection carries no\n"
                             "transport; a Client made on it fails with StyxError.");
  cls.def(
       "__init__", [](PyConnection* self, nb::args, nb::kwargs) { new (self) PyConnection(); },
       nb::sig("def __init__(self, *args: object, **kwargs: object) -> None"),
       "Makes a connection without a transport; any arguments are ignored.")
      .def(
          "setPipelining",
          [](PyConnection& self, bool on) {
            Handle<vireo_connection> handle = usable(self.handle);
            // A refusal by the C interface, reported as a negative result, becomes a StyxError.
            checked([&] { return vireo_connection_set_pipelining(handle.get(), on ? 1 : 0); });
          },
          nb::arg("on"), nb::sig("def setPipelining(self, on: bool) -> None"),
          "Whether path operations (readAll, write, stat, listings) send their\n"
          "requests back to back, in one round trip where they can. On by\n"
          "default for local and USB connections; ask for it on a socket only\n"
          "when the server answers requests in the order sent (wicket serve does).")
      .def(
          "pipelining",
          [](PyConnection& self) {
            Handle<vireo_connection> handle = self.handle;
            // Compared with 1 and not just tested for nonzero, so that a negative failure result
            // reads as False.
            return handle &&
                   unlocked([&] { return vireo_connection_pipelining(handle.get()); }) == 1;
          },
          nb::sig("def pipelining(self) -> bool"), "Whether path operations pipeline.")
      .def(
          "setWindow",
          [](PyConnection& self, nb::handle messages) {
            Handle<vireo_connection> handle = usable(self.handle);
            // The clamp makes the narrowing to int lossless and keeps wrong values wrong: 5000
            // becomes 1000 and -7 becomes -1, both still outside 1 to 64, so the C interface gets
            // to judge them.
            const auto n = static_cast<int>(clampedIndex(messages, -1, 1000));
            checked([&] { return vireo_connection_set_window(handle.get(), n); });
          },
          nb::arg("messages"), nb::sig("def setWindow(self, messages: int) -> None"),
          "The most reads or writes of one bulk transfer in flight at once, 1 to 64.")
      .def(
          "window",
          [](PyConnection& self) {
            Handle<vireo_connection> handle = self.handle;
            // The handle is a copy, so a close from another thread while the lock is released
            // cannot free the connection under this call.
            return handle ? unlocked([&] { return vireo_connection_window(handle.get()); }) : 0;
          },
          nb::sig("def window(self) -> int"),
          "The most reads or writes of one bulk transfer in flight at once.");
  defClose<&closeConnection>(cls,
                             "Shuts the transport. Clients still using it fail with StyxError\n"
                             "\"not connected\" from then on. Closing twice is harmless.");
  defContext<&closeConnection>(cls, "Returns the connection.", "Closes the connection.");
}

}  // namespace wicket

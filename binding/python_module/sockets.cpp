// SocketConnection and Server.
#include "binding/python_module/sockets.h"

#include <string>

#include "binding/python_module/device.h"
#include "binding/python_module/objects.h"
#include "binding/vireo_c_device.h"
#include "binding/vireo_c_socket.h"

namespace wicket {

namespace {

struct PySocketConnection : PyConnection {};

// handle becomes empty on close, while device stays referenced until the Python object itself
// goes. A server made without a device holds None there.
struct PyServer {
  Handle<vireo_socket_server> handle;
  nb::object device;  // served; the collector reaches its callables through here
};

// Returns a counted copy, not a reference to the member. A close() from another thread can then
// empty self.handle without deleting the server under the caller. A closed server raises StyxError
// with code -1.
Handle<vireo_socket_server> openServer(const PyServer& self) {
  Handle<vireo_socket_server> handle = self.handle;
  if (!handle) raiseStyxError("server closed", -1);
  return handle;
}

// Shared by close() and __exit__. Calling it twice is harmless, because the second call finds the
// handle empty and does nothing.
void closeServer(PyServer& self) {
  // Moving the pointer out marks the object closed before the stop is requested, so later calls to
  // openServer() raise. The server survives in this local, and in the copy that a running run()
  // holds.
  Handle<vireo_socket_server> handle = std::move(self.handle);
  if (handle) vireo_socket_server_stop(handle.get());
  // The last copy (here, or that of a run() still going) deletes it.
}

}  // namespace

// PyConnection must already be bound when this runs, because nanobind looks up the base class
// while it creates the derived type.
void defineSockets(nb::module_& m) {
  nb::class_<PySocketConnection, PyConnection>(
      m, "SocketConnection",
      "A connection to a Styx (9P2000) server over TCP, as \"host:port\", or over\n"
      "a Unix socket, as its path (any address with a \"/\"). Connects and\n"
      "negotiates at once; StyxError says why when it cannot.")
      .def(
          "__init__",
          [](PySocketConnection* self, nb::handle address, int timeout_ms) {
            std::string text = pathArgument(address);
            // unlocked() takes the interpreter lock back before it returns, so the null check that
            // follows may raise Python exceptions. Other Python threads run during the connect.
            vireo_connection* raw =
                unlocked([&] { return vireo_socket_connection_new(text.c_str(), timeout_ms); });
            if (raw == nullptr) raiseStyxError();
            new (self) PySocketConnection();
            self->handle = adopt<vireo_connection, vireo_connection_delete>(raw);
          },
          nb::arg("address"), nb::arg("timeout_ms") = 10000,
          nb::sig("def __init__(self, address: str | bytes, timeout_ms: int = 10000) -> None"),
          "Connects to address; timeout_ms bounds the connect and every later\n"
          "wait for the server.");

  // A device whose callables refer back to the server forms a reference cycle, which reference
  // counting alone cannot free. The slots are given the device member so that the collector can
  // follow it.
  nb::class_<PyServer>(
      m, "Server", nb::type_slots(KeepsAlive<PyServer, &PyServer::device>::slots),
      "Serves the test device, or a wicket.Device, over TCP (\"host:port\"; an\n"
      "empty host is loopback, port 0 a free one) or a Unix socket path. Every\n"
      "connection gets a tree of its own. run() serves on the calling thread\n"
      "until stop().")
      .def(
          "__init__",
          [](PyServer* self, nb::handle address, int idle_timeout_ms, int frame_timeout_ms,
             nb::handle device, int handshake_timeout_ms, size_t max_connections, int loops) {
            std::string text = pathArgument(address);
            // Must come before the cast to unsigned below, where -1 would turn into a huge loop
            // count instead of an error.
            if (loops < 0) throw nb::value_error("loops must be 0 (one per core) or more");
            std::shared_ptr<DeviceSource> served;
            // With None, served stays a null pointer, and that is what the server is created with.
            if (!device.is_none()) served = deviceSourceOf(device);
            // The braces zero the whole struct, so a setting not assigned below is 0 and not stray
            // memory.
            vireo_socket_server_settings settings{};
            settings.idle_timeout_ms = idle_timeout_ms;
            settings.frame_timeout_ms = frame_timeout_ms;
            settings.handshake_timeout_ms = handshake_timeout_ms;
            settings.max_connections = max_connections;
            settings.loops = static_cast<unsigned>(loops);
            // Zero is turned into a separate flag: loops=0 gives loops 0 with loop_per_core true,
            // and loops=4 gives loops 4 with loop_per_core false.
            settings.loop_per_core = loops == 0;
            vireo_socket_server* raw = unlocked([&] {
              return vireo_device_socket_server_new(text.c_str(), &settings, std::move(served));
            });
            if (raw == nullptr) raiseStyxError();
            new (self) PyServer();
            self->handle = adopt<vireo_socket_server, vireo_socket_server_delete>(raw);
            // Takes a reference of its own to the caller's object, so a device passed as a
            // temporary lives as long as this Server. close() does not drop it.
            self->device = nb::borrow(device);
          },
          nb::arg("address") = "127.0.0.1:5640", nb::arg("idle_timeout_ms") = 0,
          nb::arg("frame_timeout_ms") = 0, nb::arg("device").none() = nb::none(),
          nb::arg("handshake_timeout_ms") = 0, nb::arg("max_connections") = 0,
          nb::arg("loops") = 1,
          nb::sig("def __init__(self, address: str | bytes = '127.0.0.1:5640', "
                  "idle_timeout_ms: int = 0, frame_timeout_ms: int = 0, "
                  "device: object = None, handshake_timeout_ms: int = 0, "
                  "max_connections: int = 0, loops: int = 1) -> None"),
          "Binds and listens. A connection is closed after idle_timeout_ms with no\n"
          "traffic (0: never), or frame_timeout_ms with a request half sent (0:\n"
          "10 seconds), or handshake_timeout_ms after its first byte without a\n"
          "whole Tversion (0: 10 seconds); a peer may connect long before it\n"
          "speaks. At most max_connections are served at once\n"
          "(0: 16384); later ones are closed on arrival. loops event loops serve\n"
          "them, each on a thread of its own (0: one per core).")
      .def_prop_ro(
          "address",
          [](const PyServer& self) {
            // The temporary handle lives until the end of the full expression, so the text is
            // copied into a Python str before that copy can let the server go.
            return nb::str(vireo_socket_server_address(openServer(self).get()));
          },
          nb::sig("def address(self) -> str"), "The address bound, with the real port.")
      .def_prop_ro(
          "clients",
          [](const PyServer& self) {
            return vireo_socket_server_clients(openServer(self).get());
          },
          nb::sig("def clients(self) -> int"), "Connections open at the moment.")
      .def(
          "run",
          [](PyServer& self) {
            // A named copy, held until the method returns. If close() is called meanwhile, the
            // server is deleted when this local goes, after the serving loop has finished.
            Handle<vireo_socket_server> handle = openServer(self);
            // The lock is released for the whole run, since otherwise no other Python thread could
            // get in to call stop(). A negative result becomes an exception; if a signal handler
            // has already set one, raiseStyxError() passes that on.
            if (unlocked([&] { return vireo_socket_server_run(handle.get()); }) < 0) {
              raiseStyxError();
            }
          },
          nb::sig("def run(self) -> None"),
          "Serves until stop() (from another thread or a signal handler).")
      .def(
          "stop",
          [](PyServer& self) {
            // Tests the handle directly instead of using openServer(), so stopping a closed server
            // does nothing where the properties and run() would raise. The handle is kept, unlike
            // in closeServer().
            if (self.handle) vireo_socket_server_stop(self.handle.get());
          },
          nb::sig("def stop(self) -> None"), "Makes run() return soon; later runs return at once.")
      .def("close", &closeServer, nb::sig("def close(self) -> None"),
           "Stops the server; its connections and socket close once run() is over.")
      .def("__enter__", [](nb::handle self) { return nb::borrow(self); },
           nb::sig("def __enter__(self) -> typing_extensions.Self"), "Returns the server.")
      .def(
          "__exit__",
          [](PyServer& self, nb::handle, nb::handle, nb::handle) { closeServer(self); },
          nb::arg("type").none(), nb::arg("value").none(), nb::arg("traceback").none(),
          nb::sig("def __exit__(self, type: object, value: object, traceback: object) -> None"),
          "Closes the server.");
}

}  // namespace wicket

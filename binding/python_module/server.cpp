// Server: serving a device over TCP or a Unix socket.
#include <string>

#include "binding/c/vireo_c_device.h"
#include "binding/c/vireo_c_socket.h"
#include "binding/python_module/class_helpers.h"
#include "binding/python_module/device.h"
#include "binding/python_module/objects.h"
#include "binding/python_module/types.h"

namespace wicket {

namespace {

struct PyServer {
  Handle<vireo_socket_server> handle;
  nb::object device;  // served; the collector reaches its callables through here
};

Handle<vireo_socket_server> openServer(const PyServer& self) {
  return usable(self.handle, "server closed");
}

void closeServer(PyServer& self) {
  Handle<vireo_socket_server> handle = std::move(self.handle);
  if (handle) vireo_socket_server_stop(handle.get());
  // The last copy (here, or that of a run() still going) deletes it.
}

}  // namespace

void defineServer(nb::module_& m) {
  nb::class_<PyServer> cls(
      m, "Server", nb::type_slots(KeepsAlive<PyServer, &PyServer::device>::slots),
      "Serves the test device, or a wicket.Device, over TCP (\"host:port\"; an\n"
      "empty host is loopback, port 0 a free one) or a Unix socket path. Every\n"
      "connection gets a tree of its own. run() serves on the calling thread\n"
      "until stop().");
  cls.def(
          "__init__",
          [](PyServer* self, nb::handle address, int idle_timeout_ms, int frame_timeout_ms,
             nb::handle device, int handshake_timeout_ms, size_t max_connections, int loops) {
            std::string text = pathArgument(address);
            if (loops < 0) throw nb::value_error("loops must be 0 (one per core) or more");
            std::shared_ptr<DeviceSource> served;
            if (!device.is_none()) served = deviceSourceOf(device);
            vireo_socket_server_settings settings{};
            settings.idle_timeout_ms = idle_timeout_ms;
            settings.frame_timeout_ms = frame_timeout_ms;
            settings.handshake_timeout_ms = handshake_timeout_ms;
            settings.max_connections = max_connections;
            settings.loops = static_cast<unsigned>(loops);
            settings.loop_per_core = loops == 0;
            vireo_socket_server* raw = checked([&] {
              return vireo_device_socket_server_new(text.c_str(), &settings, std::move(served));
            });
            new (self) PyServer();
            self->handle = adopt<vireo_socket_server, vireo_socket_server_delete>(raw);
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
            Handle<vireo_socket_server> handle = openServer(self);
            checked([&] { return vireo_socket_server_run(handle.get()); });
          },
          nb::sig("def run(self) -> None"),
          "Serves until stop() (from another thread or a signal handler).")
      .def(
          "stop",
          [](PyServer& self) {
            if (self.handle) vireo_socket_server_stop(self.handle.get());
          },
          nb::sig("def stop(self) -> None"), "Makes run() return soon; later runs return at once.")
      .def("close", &closeServer, nb::sig("def close(self) -> None"),
           "Stops the server; its connections and socket close once run() is over.");
  defContext<&closeServer>(cls, "Returns the server.", "Closes the server.");
}

}  // namespace wicket

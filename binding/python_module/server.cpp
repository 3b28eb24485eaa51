// Server: serving a device over TCP or a Unix socket, or sharing one
// behind a Connection.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "binding/c/vireo_c_broker.h"
#include "binding/c/vireo_c_device.h"
#include "binding/c/vireo_c_socket.h"
#include "binding/python_module/class_helpers.h"
#include "binding/python_module/device.h"
#include "binding/python_module/objects.h"
#include "binding/python_module/types.h"

namespace wicket {

namespace {

// Serves a device on a socket in one of two ways, chosen by the device argument: a Connection is
// shared through a broker, while anything else is served from a DeviceSource. A Connection gives
// up its handle to the server, and the broker may later call the Python reconnect from its own
// thread to get a new one. run() blocks on its own copy of the server handle, so stop() and
// close() can come from other threads meanwhile. Brokers are also noted in a global list, through
// which _shutdown_brokers stops those still alive before the interpreter ends.
struct PyServer {
  Handle<vireo_socket_server> handle;
  nb::object device;  // served; the collector reaches its callables through here
  // A broker's, stopped with the interpreter's lock let go: its thread may
  // be waiting for the lock to call reconnect.
  std::shared_ptr<broker::Broker> broker;
  // Covers a server dropped without close(). closeServer moves the broker out, so after a close
  // there is nothing left to do here.
  ~PyServer() {
    if (broker) unlocked([&] { broker->shutdown(); });
  }
};

// Takes the connection's handle, so that closing the Python object no
// longer shuts the transport, which is the broker's now.
Handle<vireo_connection> takeConnection(nb::handle connection) {
  PyConnection& c = nb::cast<PyConnection&>(connection);
  // Moved rather than copied, which leaves the Python object empty. A Connection handed over twice
  // therefore fails the second time with "not connected", just as a closed one does.
  Handle<vireo_connection> handle = std::move(c.handle);
  if (!handle) raiseStyxError("not connected", -1);
  return handle;
}

// Calls the Python reconnect, from the broker's thread. An OSError (a
// device not back yet) is no failure; anything else is reported as
// unraisable, and the device is still away.
vireo_reconnect reconnectWith(nb::object reconnect) {
  if (reconnect.is_none()) return vireo_reconnect();
  // Let go under the interpreter's lock, from whichever thread.
  std::shared_ptr<nb::object> callable(new nb::object(std::move(reconnect)), [](nb::object* o) {
    if (finalizing()) return;  // the interpreter takes it with it
    nb::gil_scoped_acquire acquire;
    delete o;
  });
  // The capture is a shared_ptr, so copying this function touches no Python reference count and
  // needs no interpreter lock. Only the release of the last copy runs the deleter above.
  return [callable]() -> vireo_connection_ref {
    if (finalizing()) return nullptr;
    nb::gil_scoped_acquire acquire;
    try {
      nb::object made = (*callable)();
      if (made.is_none()) return nullptr;
      return takeConnection(made);
    } catch (nb::python_error& e) {
      // The caller is a C++ thread with no Python frame to receive an exception, so every failure
      // ends here and becomes nullptr, the same answer as None.
      if (!e.matches(PyExc_OSError)) e.discard_as_unraisable("wicket.Server reconnect");
    } catch (...) {
    }
    return nullptr;
  };
}

// Every broker made here, so that they can all be stopped at exit while
// the interpreter still runs: a thread that calls into it once it is
// finalizing would be ended in the middle of C++ frames.
std::mutex brokersLock;
// Weak, so that being listed does not prolong a broker's life. brokersLock guards each access.
std::vector<std::weak_ptr<broker::Broker>> brokers;

void keep(const std::shared_ptr<broker::Broker>& made) {
  std::lock_guard<std::mutex> hold(brokersLock);
  // Expired entries are swept at each addition, which keeps the list from growing as servers come
  // and go. With three entries of which two have expired, adding one leaves two.
  brokers.erase(std::remove_if(brokers.begin(), brokers.end(),
                               [](const std::weak_ptr<broker::Broker>& b) { return b.expired(); }),
                brokers.end());
  brokers.push_back(made);
}

void shutdownBrokers() {
  // Strong copies are collected under brokersLock, but the shutdowns run after it is released.
  // Otherwise a keep() on another thread could wait for brokersLock while holding the
  // interpreter's lock, which a broker's thread may need before its shutdown can finish.
  std::vector<std::shared_ptr<broker::Broker>> live;
  {
    std::lock_guard<std::mutex> hold(brokersLock);
    for (auto& b : brokers) {
      // lock() gives null for a broker whose last owner is gone, and such a broker needs no
      // stopping.
      if (auto shared = b.lock()) live.push_back(std::move(shared));
    }
    brokers.clear();
  }
  unlocked([&] {
    for (auto& b : live) b->shutdown();
  });
}


// Returns a handle of the caller's own, so the server outlives the call even if close() empties
// self.handle in the meantime.
Handle<vireo_socket_server> openServer(const PyServer& self) {
  return usable(self.handle, "server closed");
}

// Both members are moved out before they are used, so a second close finds them empty and does
// nothing. The server is told to stop first, then the broker is shut down.
void closeServer(PyServer& self) {
  Handle<vireo_socket_server> handle = std::move(self.handle);
  if (handle) vireo_socket_server_stop(handle.get());
  std::shared_ptr<broker::Broker> shared = std::move(self.broker);
  if (shared) unlocked([&] { shared->shutdown(); });
  // The last copy (here, or that of a run() still going) deletes it.
}

}  // namespace

// After close(), address, clients, run and stats_report raise through openServer. device_up,
// reconnections, stop and close test the members themselves and stay quiet.
void defineServer(nb::module_& m) {
  m.def("_shutdown_brokers", &shutdownBrokers, nb::sig("def _shutdown_brokers() -> None"),
        "Stops every served Connection's device thread; for exit.");
  nb::class_<PyServer> cls(
      m, "Server", nb::type_slots(KeepsAlive<PyServer, &PyServer::device>::slots),
      "Serves the test device, a wicket.Device, or the device behind any\n"
      "wicket.Connection, over TCP (\"host:port\"; an empty host is loopback,\n"
      "port 0 a free one) or a Unix socket path. With a Device every\n"
      "connection gets a tree of its own; with a Connection they all share\n"
      "that one device through a broker. run() serves on the calling thread\n"
      "until stop().");
  cls.def(
          "__init__",
          [](PyServer* self, nb::handle address, int idle_timeout_ms, int frame_timeout_ms,
             nb::handle device, int handshake_timeout_ms, size_t max_connections, int loops,
             nb::object reconnect, bool read_only, uint32_t fid_limit, unsigned unix_mode,
             std::optional<unsigned> unix_group, bool trace, bool stats) {
            std::string text = pathArgument(address);
            if (loops < 0) throw nb::value_error("loops must be 0 (one per core) or more");
            // The limit is octal: the nine permission bits plus set-user-id, set-group-id and
            // sticky. 0600 passes and 010000 is refused.
            if (unix_mode > 07777) throw nb::value_error("unix_mode must be a file mode");
            const bool brokered = nb::isinstance<PyConnection>(device);
            // The argument checks all come before takeConnection, so a refused argument leaves the
            // caller's Connection usable.
            if (!brokered && !reconnect.is_none()) {
              throw nb::type_error("reconnect is for serving a Connection");
            }
            if (!reconnect.is_none() && !PyCallable_Check(reconnect.ptr())) {
              throw nb::type_error("reconnect must be callable");
            }
            vireo_socket_server_settings settings{};
            settings.idle_timeout_ms = idle_timeout_ms;
            settings.frame_timeout_ms = frame_timeout_ms;
            settings.handshake_timeout_ms = handshake_timeout_ms;
            settings.max_connections = max_connections;
            settings.loops = static_cast<unsigned>(loops);
            // With loops 0 this is true and the count above is 0; with loops 3 it is false and the
            // count is 3.
            settings.loop_per_core = loops == 0;
            settings.trace_messages = trace ? 1 : 0;
            settings.keep_stats = stats ? 1 : 0;
            settings.unix_mode = unix_mode;
            // A flag of its own is needed because value_or(0) makes "no group" look the same as
            // group id 0.
            settings.unix_group_given = unix_group.has_value();
            settings.unix_group = unix_group.value_or(0);
            vireo_socket_server* raw = nullptr;
            if (brokered) {
              broker::BrokerOptions options;
              options.readOnly = read_only;
              // Zero leaves the default of BrokerOptions in place.
              if (fid_limit != 0) options.fidLimit = fid_limit;
              // From here on the caller's Connection is empty, even if making the server then
              // fails.
              Handle<vireo_connection> connection = takeConnection(device);
              vireo_reconnect again = reconnectWith(std::move(reconnect));
              raw = checked([&] {
                return vireo_broker_socket_server_new(text.c_str(), &settings, connection,
                                                      std::move(again), options);
              });
            } else {
              std::shared_ptr<DeviceSource> served;
              if (!device.is_none()) served = deviceSourceOf(device);
              raw = checked([&] {
                return vireo_device_socket_server_new(text.c_str(), &settings, std::move(served));
              });
            }
            new (self) PyServer();
            self->handle = adopt<vireo_socket_server, vireo_socket_server_delete>(raw);
            self->broker = vireo_socket_server_broker(raw);
            if (self->broker) keep(self->broker);
            // A served Connection is not kept: its handle has already been taken, so the server
            // needs nothing more from the Python object.
            if (!brokered) self->device = nb::borrow(device);
          },
          nb::arg("address") = "127.0.0.1:5640", nb::arg("idle_timeout_ms") = 0,
          nb::arg("frame_timeout_ms") = 0, nb::arg("device").none() = nb::none(),
          nb::arg("handshake_timeout_ms") = 0, nb::arg("max_connections") = 0,
          nb::arg("loops") = 1, nb::kw_only(), nb::arg("reconnect").none() = nb::none(),
          nb::arg("read_only") = false, nb::arg("fid_limit") = 0, nb::arg("unix_mode") = 0600,
          nb::arg("unix_group").none() = nb::none(), nb::arg("trace") = false,
          nb::arg("stats") = false,
          nb::sig("def __init__(self, address: str | bytes = '127.0.0.1:5640', "
                  "idle_timeout_ms: int = 0, frame_timeout_ms: int = 0, "
                  "device: object = None, handshake_timeout_ms: int = 0, "
                  "max_connections: int = 0, loops: int = 1, *, "
                  "reconnect: typing.Callable[[], Connection | None] | None = None, "
                  "read_only: bool = False, fid_limit: int = 0, unix_mode: int = 0o600, "
                  "unix_group: int | None = None, trace: bool = False, stats: bool = False) -> None"),
          "Binds and listens. A connection is closed after idle_timeout_ms with no\n"
          "traffic (0: never), or frame_timeout_ms with a request half sent (0:\n"
          "10 seconds), or handshake_timeout_ms after its first byte without a\n"
          "whole Tversion (0: 10 seconds); a peer may connect long before it\n"
          "speaks. At most max_connections are served at once\n"
          "(0: 16384); later ones are closed on arrival. loops event loops serve\n"
          "them, each on a thread of its own (0: one per core). A socket file is\n"
          "made with unix_mode (owner only unless asked) and, if given, the group\n"
          "id unix_group.\n\n"
          "When device is a Connection, it is the server's from then on. Every\n"
          "request while the device is away fails with EIO;\n"
          "reconnect, if given, is called (on another thread, with back-off) to\n"
          "make a new Connection to it, returning None while it is not back; each\n"
          "client's open files and paths are then restored. read_only refuses\n"
          "writes, wstat, create, remove and opens for writing; fid_limit caps the\n"
          "device fids of one client (0: 256). trace writes each message of every\n"
          "session to standard error (a line dropped rather than waited for);\n"
          "stats keeps counts for stats_report() (a broker's sessions are not yet\n"
          "watched).")
      .def_prop_ro(
          "address",
          [](const PyServer& self) {
            return nb::str(vireo_socket_server_address(openServer(self).get()));
          },
          nb::sig("def address(self) -> str"), "The address bound, with the real port.")
      .def_prop_ro(
          "device_up",
          [](const PyServer& self) { return !self.broker || self.broker->deviceUp(); },
          nb::sig("def device_up(self) -> bool"),
          "False while a served Connection's device is away.")
      .def_prop_ro(
          "reconnections",
          [](const PyServer& self) -> uint64_t {
            // Without a broker the count is 0, which is also what a closed server reports.
            return self.broker ? self.broker->reconnections() : 0;
          },
          nb::sig("def reconnections(self) -> int"),
          "How often a served Connection's device came back.")
      .def_prop_ro(
          "clients",
          [](const PyServer& self) {
            return vireo_socket_server_clients(openServer(self).get());
          },
          nb::sig("def clients(self) -> int"), "Connections open at the moment.")
      .def(
          "run",
          [](PyServer& self) {
            // Held until run returns, so a close() from another thread cannot delete the server
            // under it.
            Handle<vireo_socket_server> handle = openServer(self);
            checked([&] { return vireo_socket_server_run(handle.get()); });
          },
          nb::sig("def run(self) -> None"),
          "Serves until stop() (from another thread or a signal handler).")
      .def(
          "stats_report",
          [](PyServer& self) {
            Handle<vireo_socket_server> handle = openServer(self);
            std::string text(4096, '\0');
            long n = vireo_socket_server_stats(handle.get(), &text[0], text.size());
            // n is the length of the whole report, which may exceed the buffer. At 5000 the buffer
            // grows to 5001 and the report is made again; 4096 also counts as too long, leaving
            // room for the terminator.
            if (n >= 0 && static_cast<size_t>(n) >= text.size()) {
              text.assign(static_cast<size_t>(n) + 1, '\0');
              n = vireo_socket_server_stats(handle.get(), &text[0], text.size());
            }
            // Tested after the retry, so a negative result from either call ends here.
            if (n < 0) raiseStyxError("the server keeps no statistics: make it with stats=True", -1);
            // Sessions may change between the two calls, so the second length can exceed the new
            // buffer. If it came back as 5200 for a buffer of 5001, the text would stay at 5001.
            text.resize(std::min(static_cast<size_t>(n), text.size()));
            return text;
          },
          nb::sig("def stats_report(self) -> str"),
          "A line for each open session and one for all since the server was\n"
          "made: requests and replies with their bytes, errors, most in flight\n"
          "and round trips (from a request's arrival to its reply). Safe while\n"
          "run() serves on another thread.")
      .def(
          "stop",
          [](PyServer& self) {
            // Tests the handle directly instead of using openServer, so that stopping a closed
            // server is no error.
            if (self.handle) vireo_socket_server_stop(self.handle.get());
          },
          nb::sig("def stop(self) -> None"), "Makes run() return soon; later runs return at once.")
      .def("close", &closeServer, nb::sig("def close(self) -> None"),
           "Stops the server; its connections and socket close once run() is over.");
  // Leaving a with block runs the same closeServer as close(), so closing inside the block as well
  // does no harm.
  defContext<&closeServer>(cls, "Returns the server.", "Closes the server.");
}

}  // namespace wicket

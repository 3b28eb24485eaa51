// Connection, LocalConnection and USBConnection.
#include <memory>
#include <optional>
#include <string>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "binding/python_module/device.h"
#include "binding/python_module/objects.h"
#include "binding/c/vireo_c_device.h"

namespace wicket {

namespace {

// Shuts the transport, so that clients still holding the connection get
// "not connected", then lets the handle go.
void closeConnection(nb::handle self) {
  if (!nb::isinstance<PyConnection>(self)) raiseCannotConvert(self, "wicket.Connection");
  // An object whose __init__ raised still gets __del__, but holds no constructed fields to read.
  if (!nb::inst_ready(self)) return;
  // Emptying the object before the transport is shut makes a repeated close find nothing to do,
  // and the local handle keeps the connection alive until the shutdown below has returned.
  Handle<vireo_connection> handle = std::move(nb::inst_ptr<PyConnection>(self)->handle);
  if (handle) unlocked([&] { vireo_connection_close(handle.get()); });
}

// The handle of a connection that was not closed.
Handle<vireo_connection> usable(PyConnection& self) {
  // Callers get a copy of their own, which stays valid if the object is closed while they run
  // without the interpreter lock.
  Handle<vireo_connection> handle = self.handle;
  if (!handle) raiseStyxError("not connected", -1);
  return handle;
}

}  // namespace

// Registers the connection classes and the listing of USB devices. The base class comes first
// because the local and USB classes derive from it and inherit closing, pipelining and the window;
// what they add is how the handle is made and, for USB, how a device is found. Constructors obtain
// the C connection first and construct the Python object around it afterwards. Work that may wait
// on a device or call back into Python is done with the interpreter lock released.
void defineConnections(nb::module_& m) {
  nb::class_<PyConnection>(m, "Connection",
                           "The common base of connections. A plain Connection carries no\n"
                           "transport; a Client made on it fails with StyxError.")
      .def(
          "__init__", [](PyConnection* self, nb::args, nb::kwargs) { new (self) PyConnection(); },
          nb::sig("def __init__(self, *args: object, **kwargs: object) -> None"),
          "Makes a connection without a transport; any arguments are ignored.")
      .def("close", &closeConnection,
           nb::sig("def close(self) -> None"),
           "Shuts the transport. Clients still using it fail with StyxError\n"
           "\"not connected\" from then on. Closing twice is harmless.")
      .def("__del__", &closeConnection,
           nb::sig("def __del__(self) -> None"),
           "The same as close().")
      .def(
          "setPipelining",
          [](PyConnection& self, bool on) {
            Handle<vireo_connection> handle = self.handle;
            // The setter raises on a closed connection, where the getter below answers False.
            if (!handle) raiseStyxError("not connected", -1);
            vireo_connection_set_pipelining(handle.get(), on ? 1 : 0);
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
            // The handle is tested first, so the C interface is not asked about a closed
            // connection; any result other than 1 counts as False.
            return handle && vireo_connection_pipelining(handle.get()) == 1;
          },
          nb::sig("def pipelining(self) -> bool"), "Whether path operations pipeline.")
      .def(
          "setWindow",
          [](PyConnection& self, nb::handle messages) {
            Handle<vireo_connection> handle = self.handle;
            if (!handle) raiseStyxError("not connected", -1);
            // Clamped so that the cast to int below cannot overflow: 100000 arrives as 1000, which
            // is still more than the 64 allowed and so is not mistaken for a valid window.
            const long long n = clampedIndex(messages, -1, 1000);
            if (vireo_connection_set_window(handle.get(), static_cast<int>(n)) != 0) {
              raiseStyxError();
            }
          },
          nb::arg("messages"), nb::sig("def setWindow(self, messages: int) -> None"),
          "The most reads or writes of one bulk transfer in flight at once, 1 to 64.")
      .def(
          "window",
          [](PyConnection& self) {
            Handle<vireo_connection> handle = self.handle;
            // 0 lies outside the valid range of 1 to 64, so it can stand for a closed connection.
            return handle ? vireo_connection_window(handle.get()) : 0;
          },
          nb::sig("def window(self) -> int"),
          "The most reads or writes of one bulk transfer in flight at once.")
      .def("__enter__", [](nb::handle self) { return nb::borrow(self); },
           nb::sig("def __enter__(self) -> typing_extensions.Self"),
           "Returns the connection.")
      .def(
          "__exit__",
          [](nb::handle self, nb::handle, nb::handle, nb::handle) { closeConnection(self); },
          nb::arg("type").none(), nb::arg("value").none(), nb::arg("traceback").none(),
          nb::sig("def __exit__(self, type: object, value: object, traceback: object) -> None"),
          "Closes the connection.");

  // The type slots are built on the device field, because a Device and its callables are Python
  // objects that may refer back to the connection and form a cycle for the collector to find.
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
            // Examines a Python object, so it has to happen before the interpreter lock is
            // released; served stays null for None and thereby selects the test device below.
            if (!device.is_none()) served = deviceSourceOf(device);
            // Building the tree may call into Python code of the device, which needs the
            // interpreter lock that this thread would otherwise be holding. served is moved from
            // here and must not be used afterwards.
            vireo_connection* raw = unlocked([&] {
              return served ? vireo_device_connection_new(std::move(served))
                            : vireo_local_connection_new();
            });
            if (raw == nullptr && !device.is_none()) raiseStyxError();
            // Constructed only after the error check: an exception before this point leaves the
            // object unready, the state closeConnection tests for when __del__ comes.
            new (self) PyLocalConnection();
            // Joins the raw pointer to its delete function, so that the connection is freed when
            // the last copy of the handle goes.
            self->handle = adopt<vireo_connection, vireo_connection_delete>(raw);
            // Holds the Python device for as long as this object refers to it; for None it simply
            // holds None.
            self->device = nb::borrow(device);
          },
          nb::arg("device").none() = nb::none(),
          nb::sig("def __init__(self, device: object = None) -> None"),
          "Builds a fresh tree of device (the test device when None; or a\n"
          "callable that makes a Device) and connects to it.");

  // Derives from the base class, so a Client accepts it like any other connection. The handle
  // exists from construction on, but a device is attached only by search().
  nb::class_<PyUSBConnection, PyConnection>(
      m, "USBConnection",
      "A connection to a Styx device on the USB bus, attached by search().")
      .def(
          "__init__",
          [](PyUSBConnection* self) {
            vireo_connection* raw = unlocked([] { return vireo_usb_connection_new(); });
            new (self) PyUSBConnection();
            self->handle = adopt<vireo_connection, vireo_connection_delete>(raw);
          },
          nb::sig("def __init__(self) -> None"),
          "Makes a USB connection that is not yet attached to a device.")
      .def(
          "search",
          [](PyUSBConnection& self, nb::handle vid, nb::handle pid,
             std::optional<std::string> serial) -> nb::object {
            // Ids wrap to their low 16 bits, as an unsigned short conversion does.
            auto low16 = [](nb::handle id) {
              // Accepts ints and objects with __index__; a float or a string gets Python's own
              // TypeError.
              nb::object index = nb::steal(PyNumber_Index(id.ptr()));
              if (!index.is_valid()) throw nb::python_error();
              nb::object mask = nb::int_(0xFFFF);
              // Masked as Python integers, before any C conversion, so size and sign cannot
              // overflow: 0x12345 gives 0x2345, and -1 gives 0xFFFF.
              nb::object low = nb::steal(PyNumber_And(index.ptr(), mask.ptr()));
              if (!low.is_valid()) throw nb::python_error();
              // Cannot fail or lose bits, as the mask has left a value from 0 to 65535.
              return static_cast<uint16_t>(PyLong_AsUnsignedLong(low.ptr()));
            };
            // Both ids are converted before the handle is checked, so a wrong type is reported
            // even on a closed connection.
            uint16_t vendor = low16(vid);
            uint16_t product = low16(pid);
            Handle<vireo_connection> handle = usable(self);
            // The C interface takes a terminated string and would stop at the NUL: "AB\0C" would
            // be searched for as "AB" and could match another device.
            if (serial && serial->find('\0') != std::string::npos) {
              throw nb::value_error("serial number with a NUL character");
            }
            // Null asks for any serial number. Otherwise the pointer refers to serial's own
            // storage, which lasts until the search has returned.
            const char* wanted = serial ? serial->c_str() : nullptr;
            // Three outcomes come back in one number: negative for a failure, which raises, 1 for
            // an open device, and anything else for no match, which is False and not an error.
            int found = unlocked([&] {
              return vireo_usb_connection_search_serial(handle.get(), vendor, product, wanted);
            });
            if (found < 0) raiseStyxError();
            return nb::bool_(found == 1);
          },
          nb::arg("vid"), nb::arg("pid"), nb::arg("serial").none() = nb::none(),
          nb::sig("def search(self, vid: int, pid: int, serial: str | None = None) -> bool"),
          "Finds the first device with these vendor and product ids (and this\n"
          "serial number, if given) and opens it; True if a device is open\n"
          "afterwards, False if none matches. A device that matches but cannot\n"
          "be opened or claimed raises StyxError saying why (permission denied,\n"
          "busy, a kernel driver). Ids keep their low 16 bits.")
      .def_prop_ro(
          "packet_size",
          [](PyUSBConnection& self) {
            Handle<vireo_connection> handle = usable(self);
            // The lock may be held by a transfer on another thread.
            const int size =
                unlocked([&] { return vireo_usb_connection_packet_size(handle.get()); });
            // Only a negative size is a failure; 0 is passed on as the answer for no open device.
            if (size < 0) raiseStyxError();
            return size;
          },
          nb::sig("def packet_size(self) -> int"),
          "The packet size of the device's bulk endpoints, by which every\n"
          "transfer is measured; 0 while no device is open.")
      .def_prop_ro(
          "speed",
          [](PyUSBConnection& self) {
            Handle<vireo_connection> handle = usable(self);
            // Null is the failure here. The text is turned into a Python str only after the
            // interpreter lock is held again, while the copied handle still keeps the connection
            // alive.
            const char* speed = unlocked([&] { return vireo_usb_connection_speed(handle.get()); });
            if (speed == nullptr) raiseStyxError();
            return nb::str(speed);
          },
          nb::sig("def speed(self) -> str"),
          "The speed the device was connected at, such as\n"
          "\"high speed (480 Mb/s)\"; \"unknown speed\" while no device is open.");

  m.def(
      "_usb_devices",
      [] {
        vireo_usb_device* raw = nullptr;
        const long count = unlocked([&] { return vireo_usb_list(&raw); });
        // Checked before the array is taken over below, so devices only ever owns the result of a
        // successful listing; a count of 0 goes on to give an empty list.
        if (count < 0) raiseStyxError();
        // Owns the whole array, which a single vireo_free releases, also when building a tuple or
        // appending to the list throws.
        std::unique_ptr<vireo_usb_device, void (*)(void*)> devices(raw, vireo_free);
        nb::list listed;
        for (long i = 0; i < count; ++i) {
          // Indexed through get() because this unique_ptr is declared for a single object and has
          // no operator[].
          const vireo_usb_device& d = devices.get()[i];
          // A serial number whose first character is the terminator is given as None, so that
          // callers can tell a device without one; can_open becomes a real bool.
          listed.append(nb::make_tuple(d.vendor, d.product, d.bus, d.address,
                                       d.serial[0] ? nb::object(nb::str(d.serial)) : nb::object(nb::none()),
                                       nb::bool_(d.can_open != 0), nb::str(d.problem)));
        }
        return listed;
      },
      "(vid, pid, bus, address, serial, openable, problem) of each device on the bus.");
}

}  // namespace wicket

// USBConnection, and the listing of the devices on the bus behind
// wicket.usbDevices().
#include <memory>
#include <optional>
#include <string>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "binding/python_module/class_helpers.h"
#include "binding/python_module/objects.h"
#include "binding/python_module/types.h"

namespace wicket {

namespace {

// Ids wrap to their low 16 bits, as an unsigned short conversion does.
uint16_t low16(nb::handle id) {
  // Accepts int and objects with __index__; a float raises TypeError instead of being rounded.
  nb::object index = nb::steal(PyNumber_Index(id.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  nb::object mask = nb::int_(0xFFFF);
  // Masking as a Python integer works for any size and sign, so the conversion below cannot
  // overflow: 0x12345 gives 0x2345, and -1 gives 0xFFFF.
  nb::object low = nb::steal(PyNumber_And(index.ptr(), mask.ptr()));
  if (!low.is_valid()) throw nb::python_error();
  return static_cast<uint16_t>(PyLong_AsUnsignedLong(low.ptr()));
}

// Copies the library's array into a list of Python tuples, so nothing in the result points into
// memory that is freed on return.
nb::list usbDevices() {
  vireo_usb_device* raw = nullptr;
  const long count = checked([&] { return vireo_usb_list(&raw); });
  // Owns the array from here on, so it is freed with vireo_free even if building a tuple throws. A
  // null array is left alone.
  std::unique_ptr<vireo_usb_device, void (*)(void*)> devices(raw, vireo_free);
  nb::list listed;
  for (long i = 0; i < count; ++i) {
    const vireo_usb_device& d = devices.get()[i];
    // An empty serial number is listed as None, so Python code can tell a device without one by
    // identity. The problem text stays a str even when empty.
    listed.append(nb::make_tuple(d.vendor, d.product, d.bus, d.address,
                                 d.serial[0] ? nb::object(nb::str(d.serial)) : nb::object(nb::none()),
                                 nb::bool_(d.can_open != 0), nb::str(d.problem)));
  }
  return listed;
}

}  // namespace

void defineUSBConnection(nb::module_& m) {
  nb::class_<PyUSBConnection, PyConnection>(
      m, "USBConnection",
      "A connection to a Styx device on the USB bus, attached by search().")
      .def(
          "__init__",
          [](PyUSBConnection* self) {
            vireo_connection* raw = unlocked([] { return vireo_usb_connection_new(); });
            // Built before any device is attached; search() later works on the same handle, so the
            // Python object does not change when a device is opened.
            new (self) PyUSBConnection();
            self->handle = adopt<vireo_connection, vireo_connection_delete>(raw);
          },
          nb::sig("def __init__(self) -> None"),
          "Makes a USB connection that is not yet attached to a device.")
      .def(
          "search",
          [](PyUSBConnection& self, nb::handle vid, nb::handle pid,
             std::optional<std::string> serial) -> nb::object {
            // Converting an id may run the caller's __index__ code, so both are done with the lock
            // held and before the handle is copied. If that code closes the connection, the handle
            // read below already reflects it.
            uint16_t vendor = low16(vid);
            uint16_t product = low16(pid);
            Handle<vireo_connection> handle = usable(self.handle);
            // The serial number travels as a C string, which ends at the first NUL: "AB\0C" would
            // match a device whose serial is "AB".
            if (serial && serial->find('\0') != std::string::npos) {
              throw nb::value_error("serial number with a NUL character");
            }
            // Null stands for no serial number given, which differs from a pointer to an empty
            // string. The text belongs to serial, which lives until the lambda returns.
            const char* wanted = serial ? serial->c_str() : nullptr;
            const int found = checked([&] {
              return vireo_usb_connection_search_serial(handle.get(), vendor, product, wanted);
            });
            // Only a result of 1 counts as an open device.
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
            // A copy of the handle keeps the connection alive for the length of the call, even if
            // another thread closes the object meanwhile.
            Handle<vireo_connection> handle = usable(self.handle);
            // The lock may be held by a transfer on another thread.
            return checked([&] { return vireo_usb_connection_packet_size(handle.get()); });
          },
          nb::sig("def packet_size(self) -> int"),
          "The packet size of the device's bulk endpoints, by which every\n"
          "transfer is measured; 0 while no device is open.")
      .def_prop_ro(
          "speed",
          [](PyUSBConnection& self) {
            // The local handle outlives the conversion to str, so the connection still exists
            // while the returned text is copied.
            Handle<vireo_connection> handle = usable(self.handle);
            return nb::str(checked([&] { return vireo_usb_connection_speed(handle.get()); }));
          },
          nb::sig("def speed(self) -> str"),
          "The speed the device was connected at, such as\n"
          "\"high speed (480 Mb/s)\"; \"unknown speed\" while no device is open.");

  m.def("_usb_devices", &usbDevices,
        "(vid, pid, bus, address, serial, openable, problem) of each device on the bus.");
}

}  // namespace wicket

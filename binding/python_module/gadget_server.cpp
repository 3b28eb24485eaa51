// GadgetServer: a device (the test device, or a wicket.Device) served in this
// process as a Linux USB gadget through FunctionFS, by the gadget carrier.
#include <nanobind/stl/string.h>

#include <memory>
#include <string>

#include "binding/python_module/device.h"
#include "binding/python_module/objects.h"
#include "binding/python_module/types.h"
#include "gadget/gadget.h"

namespace wicket {

namespace {

// The settings that __init__ stores and the stop signal that run() and stop() share. It keeps
// plain C++ values and no Python object directly, so serveGadget can read them without holding
// Python's lock.
struct PyGadgetServer {
  // A source rather than a finished server: each run() builds its own StyxServer from it and
  // releases it at the end.
  std::shared_ptr<DeviceSource> device;
  gadget::GadgetSettings settings;
  std::string udc;
  std::string mount;
  // Empty means that run() creates a gadget of its own, using settings, udc and mount. Otherwise
  // this directory is served and those three are not used.
  std::string functionFs;
  // Created together with the object, so stop() has a signal to set even if run() has not started.
  std::shared_ptr<gadget::GadgetStop> stop = std::make_shared<gadget::GadgetStop>();
};

// Serves until stop; "" then, else why it could not or what it left behind.
std::string serveGadget(PyGadgetServer& self, nb::handle ready) {
  // Entered from run() without Python's lock, so nothing here may touch Python except under the
  // lock that the ready callback takes.
  orlop::StyxServer server{};
  if (!self.device->build(server, nullptr, nullptr)) return "cannot build the device";
  std::string error;
  // Declared in both cases. With a FunctionFS set up by someone else, create and bind are skipped
  // but unbind and remove below still apply to this object, so both must accept a gadget that was
  // never created.
  gadget::ConfigfsGadget made;
  const bool ownGadget = self.functionFs.empty();
  std::string functionFs = self.functionFs;
  if (ownGadget) {
    // The server is already built at this point, so this early return has to release it itself.
    if (made.create(self.settings, self.mount, error) != 0) {
      orlop::serverRelease(&server);
      return error;
    }
    functionFs = self.mount;
  }
  gadget::ServeOptions options;
  // Binding waits for this callback instead of following create directly, because the kernel
  // accepts a controller for a FunctionFS gadget only after the function's descriptors have been
  // written. Returning false reports failure, with the reason in why.
  options.ready = [&](std::string& why) {
    // Stays the directory for a foreign FunctionFS. For an own gadget it becomes the controller
    // reported after binding, which matters when udc was left empty.
    std::string where = functionFs;
    if (ownGadget) {
      if (made.bind(self.udc, why) != 0) return false;
      where = made.udc();
    }
    // A mere pointer comparison, so it needs no Python lock.
    if (ready.is_none()) return true;
    // run() gave up the lock, and it must be held for the call and also while the exception is
    // read and destroyed, so it encloses the whole try block.
    nb::gil_scoped_acquire locked;
    try {
      ready(where);
      return true;
    } catch (nb::python_error& raised) {
      // The exception becomes text here instead of passing through the serving code. The caller of
      // run() therefore sees a StyxError starting with "ready failed: " and not the original
      // exception type.
      why = std::string("ready failed: ") + raised.what();
      return false;
    }
  };
  options.stopping = [&] { made.unbind(); };
  const int result = gadget::serveFunctionFs(server, functionFs, *self.stop, options, error);
  // Runs whether serving succeeded or failed, so an own gadget is cleaned up either way. If both
  // went wrong, the serving error is returned and the text about leftovers is dropped.
  const std::string left = made.remove();
  orlop::serverRelease(&server);
  if (result != 0) return error;
  return left;
}

}  // namespace

void defineGadgetServer(nb::module_& m) {
  nb::class_<PyGadgetServer>(
      m, "GadgetServer",
      "Serves the test device, or a wicket.Device, as a Linux USB gadget through\n"
      "FunctionFS (needs root, configfs and a USB device controller). run()\n"
      "serves on the calling thread until stop().")
      .def(
          "__init__",
          [](PyGadgetServer* self, nb::handle device, const std::string& udc, uint16_t vendor,
             uint16_t product, const std::string& serial, const std::string& name,
             const std::string& mount, const std::string& functionfs) {
            new (self) PyGadgetServer();
            // None selects the built-in test device; anything else is handed to deviceSourceOf.
            self->device = device.is_none() ? testDevice() : deviceSourceOf(device);
            // As uint16_t parameters, vendor and product are limited to 0 to 65535 by nanobind
            // before this body runs. The signature text repeats the defaults by hand in decimal,
            // 0x1209 as 4617, so both places must change together.
            self->settings.vendorId = vendor;
            self->settings.productId = product;
            self->settings.serial = serial;
            self->settings.name = name;
            self->udc = udc;
            self->mount = mount;
            self->functionFs = functionfs;
            // The signal was made by the member initialiser, which reports no error itself, so a
            // failure is raised here instead of surfacing in run() or stop().
            if (!self->stop->valid()) raiseStyxError("cannot make the gadget's stop signal", -1);
          },
          nb::arg("device").none() = nb::none(), nb::arg("udc") = "", nb::arg("vendor") = 0x1209,
          nb::arg("product") = 0x0001, nb::arg("serial") = "0001", nb::arg("name") = "wicket",
          nb::arg("mount") = "/run/wicket-gadget", nb::arg("functionfs") = "",
          nb::sig("def __init__(self, device: object = None, udc: str = '', "
                  "vendor: int = 4617, product: int = 1, serial: str = '0001', "
                  "name: str = 'wicket', mount: str = '/run/wicket-gadget', "
                  "functionfs: str = '') -> None"),
          "Settings of the gadget: the controller (\"\" the first one), ids, serial\n"
          "number, configfs name and FunctionFS mount point; with functionfs, a\n"
          "FunctionFS instance someone else set up is served instead.")
      .def(
          "run",
          [](PyGadgetServer& self, nb::object ready) {
            // Python's lock is released while serving, otherwise no other Python thread could get
            // to call stop(). ready is held as an nb::object, so the callable stays alive for the
            // whole run.
            std::string failure = unlocked([&] { return serveGadget(self, ready); });
            // Raised only after unlocked has returned and the lock is held again. An empty string
            // is the sole sign of success.
            if (!failure.empty()) raiseStyxError(failure.c_str(), -1);
          },
          nb::arg("ready").none() = nb::none(),
          nb::sig("def run(self, ready: typing.Callable[[str], object] | None = None) -> None"),
          "Serves until stop(); ready, if given, is called with the controller (or\n"
          "the FunctionFS directory) once a host can find the device.")
      .def(
          "stop", [](PyGadgetServer& self) { self.stop->request(); },
          nb::sig("def stop(self) -> None"),
          "Makes run() return soon; from any thread or a signal handler.");
}

}  // namespace wicket

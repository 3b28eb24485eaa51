// _Mount: a connection's device mounted through FUSE, for wicket.mount.
#include "binding/python_module/types.h"

#include <cerrno>
#include <string>
#include <vector>

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "binding/c/vireo_c_mount.h"
#include "binding/python_module/class_helpers.h"
#include "binding/python_module/objects.h"

namespace wicket {
namespace {

// Mounts a connection's device through FUSE and gives Python an object to wait on, query and
// unmount it. The constructor copies the connection's handle, turns the Python arguments into C
// settings and mounts. PyMount then holds the mount together with the connection it came from.
// Errors take the other direction: the C side calls errnoOf with a text, and the Python package
// chooses the errno.
struct PyMount {
  Handle<vireo_mount> handle;
  nb::object connection;
};

using Kept = KeepsAlive<PyMount, &PyMount::connection>;

// The errno the package's OSError kinds give this text, so that a refused
// write fails as the same call through a Client would.
int errnoOf(const char* message, void*) {
  // Tested before the lock is asked for, because a thread that asks for it during finalization may
  // never come back.
  if (finalizing()) return EIO;
  nb::gil_scoped_acquire locked;
  try {
    nb::object kind = nb::module_::import_("wicket._errors").attr("_classify")(message);
    nb::object number = nb::borrow<nb::tuple>(kind)[1];
    // The second item of the classification is the errno, and None there means that the kind has
    // no number of its own.
    return number.is_none() ? EIO : nb::cast<int>(number);
  } catch (nb::python_error& error) {
    // No Python exception may pass into the C caller, so it is reported here and the call is
    // answered with EIO.
    error.discard_as_unraisable("wicket mount: naming an error");
    return EIO;
  }
}

}  // namespace

void defineMount(nb::module_& m) {
  nb::class_<PyMount>(m, "_Mount", "A device mounted through FUSE; see wicket.mount.",
                      nb::type_slots(Kept::slots))
      .def(
          "__init__",
          [](PyMount* self, nb::handle c, const std::string& path, bool readOnly,
             bool allowOther, bool ownersAsServed, double attrTimeout,
             const std::vector<std::string>& options) {
            if (!c.is_none() && !nb::isinstance<PyConnection>(c))
              raiseCannotConvert(c, "wicket.Connection");
            // handleOf gives the same empty handle for None, a closed connection and one never
            // initialised, so a single check covers them.
            Handle<vireo_connection> connection = usable(handleOf<PyConnection>(c));
            std::vector<const char*> texts;
            // These pointers borrow from options, which must stay unchanged until vireo_mount_new
            // returns.
            for (const std::string& option : options) texts.push_back(option.c_str());
            vireo_mount_options settings{};
            settings.read_only = readOnly ? 1 : 0;
            settings.allow_other = allowOther ? 1 : 0;
            settings.owners_as_served = ownersAsServed ? 1 : 0;
            settings.attr_timeout = attrTimeout;
            // Taken only after the last push_back, which may move the array.
            settings.fuse_options = texts.data();
            settings.fuse_option_count = texts.size();
            settings.errno_of = errnoOf;
            vireo_mount* raw = checked(
                [&] { return vireo_mount_new(connection.get(), path.c_str(), &settings); },
                nb::str(path.c_str()));
            new (self) PyMount();
            self->handle = adopt<vireo_mount, vireo_mount_delete>(raw);
            self->connection = nb::borrow(c);
          },
          nb::arg("c").none(), nb::arg("path"), nb::arg("read_only") = false,
          nb::arg("allow_other") = false, nb::arg("owners_as_served") = false,
          nb::arg("attr_timeout") = 1.0, nb::arg("options") = std::vector<std::string>())
      .def(
          "wait",
          [](PyMount& self, double timeout) {
            // A copy of the handle keeps the mount alive during the wait, while other Python
            // threads run.
            Handle<vireo_mount> handle = self.handle;
            if (!handle) return true;
            return unlocked([&] { return vireo_mount_wait(handle.get(), timeout); }) != 0;
          },
          nb::arg("timeout") = -1.0,
          "Waits up to timeout seconds (for ever when negative); True once unmounted.")
      .def(
          "unmount",
          [](PyMount& self) {
            Handle<vireo_mount> handle = self.handle;
            if (handle) unlocked([&] { vireo_mount_unmount(handle.get()); });
          },
          "Unmounts, if still mounted, and waits for the serving threads.")
      .def_prop_ro(
          "mounted",
          [](PyMount& self) { return self.handle && vireo_mount_mounted(self.handle.get()) != 0; })
      .def_prop_ro("path", [](PyMount& self) {
        return self.handle ? std::string(vireo_mount_path(self.handle.get())) : std::string();
      });
  m.def("_mount_available", [] { return vireo_mount_available() != 0; },
        "Whether this build mounts through FUSE.");
}

}  // namespace wicket

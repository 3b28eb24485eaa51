// Stopping calls: a cancel from another thread and the calling thread's
// time-out, which the package's Client methods set around each call.
#include <cmath>
#include <limits>

#include "binding/python_module/objects.h"
#include "binding/python_module/types.h"

namespace wicket {

// Gives the package two ways to stop a call: a cancel aimed at a client from another thread, and a
// time limit kept for the calling thread. The first checks and borrows the client's handle, the
// second turns Python seconds into the whole milliseconds the C interface takes.
void defineCancelling(nb::module_& m) {
  m.def(
      "_cancel_client",
      [](nb::handle client) {
        if (!nb::isinstance<PyClient>(client)) raiseCannotConvert(client, "wicket.Client");
        // A copy of the handle, so the client outlives the cancel; a closed client has none and is
        // passed over without an error.
        Handle<vireo_client> handle = nb::inst_ptr<PyClient>(client)->handle;
        if (handle) vireo_client_cancel(handle.get());
      },
      nb::arg("client"), "Stops the call under way on the client's connection, if any.");
  m.def(
      "_set_call_timeout",
      [](nb::handle seconds) {
        if (seconds.is_none()) {
          vireo_set_call_timeout(-1);
          return;
        }
        const double s = nb::cast<double>(seconds);
        // NaN is tested by itself because every comparison with it is false, so s < 0 would let it
        // through.
        if (std::isnan(s) || s < 0) {
          PyErr_SetString(PyExc_ValueError, "timeout must be a number of seconds, 0 or more");
          throw nb::python_error();
        }
        // Rounded up so that a tiny limit does not become 0: 0.0004 s is 0.4 ms and gives 1.
        const double ms = std::ceil(s * 1000.0);
        // Compared as a double before the cast, since converting an out-of-range double to int is
        // undefined; infinity ends up here as the largest int.
        vireo_set_call_timeout(ms >= std::numeric_limits<int>::max()
                                   ? std::numeric_limits<int>::max()
                                   : static_cast<int>(ms));
      },
      nb::arg("seconds").none(),
      "The calling thread's calls from now on stop after this many seconds; None: no limit.");
}

}  // namespace wicket

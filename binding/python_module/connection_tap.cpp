// Connection.capture, Connection.stats and the trace sink behind the
// "wicket.trace" logger.
#include <string>

#include <nanobind/stl/string.h>

#include "binding/python_module/objects.h"
#include "binding/python_module/types.h"
#include "binding/c/vireo_c_tap.h"

namespace wicket {

namespace {

// Adds tracing, capture and statistics to a Connection class that is already registered. Each
// method obtains an open handle here and then calls the C interface without the interpreter lock.
// That release is essential: a message's line is delivered with the connection's lock held, and
// the sink then waits for the interpreter, so a thread holding the interpreter while waiting for
// the connection would deadlock with it. A sink's Python reference is handed to the C side when
// tracing starts and is given back through releaseSink.
Handle<vireo_connection> usable(nb::handle self) {
  if (!nb::isinstance<PyConnection>(self)) raiseCannotConvert(self, "wicket.Connection");
  Handle<vireo_connection> handle = nb::inst_ptr<PyConnection>(self)->handle;
  if (!handle) raiseStyxError("not connected", -1);
  return handle;
}

// Lines reach the callable with the interpreter lock taken; whatever it
// raises is reported as unraisable, since the request must go on.
void callSink(void* context, const char* line, size_t length) {
  if (!Py_IsInitialized()) return;
  // The C interface calls in from a thread that has released the interpreter lock or never held
  // it.
  nb::gil_scoped_acquire gil;
  // The length is needed because the line is not terminated; "replace" turns invalid UTF-8 into
  // replacement characters, so that odd bytes do not lose the line.
  PyObject* text = PyUnicode_DecodeUTF8(line, static_cast<Py_ssize_t>(length), "replace");
  PyObject* result = text ? PyObject_CallFunctionObjArgs(static_cast<PyObject*>(context), text, nullptr) : nullptr;
  Py_XDECREF(text);
  // Null stands for a failed decode as well as for a sink that raised. Either way the pending
  // exception must be cleared before control returns to C code, and this call does that.
  if (result == nullptr) PyErr_WriteUnraisable(static_cast<PyObject*>(context));
  Py_XDECREF(result);
}

void releaseSink(void* context) {
  // At exit the interpreter may be gone before the last connection.
  if (!Py_IsInitialized()) return;
  nb::gil_scoped_acquire gil;
  // Gives back the reference that _trace took for the sink.
  Py_DECREF(static_cast<PyObject*>(context));
}

}  // namespace

void defineConnectionTap(nb::module_&) {
  // Looks up the registered type, so the class has to be defined before this function runs.
  nb::handle connection = nb::type<PyConnection>();
  connection.attr("_trace") = nb::cpp_function(
      [](nb::handle self, nb::handle sink) {
        Handle<vireo_connection> handle = usable(self);
        int rc;
        if (sink.is_none()) {
          rc = unlocked([&] { return vireo_connection_trace(handle.get(), nullptr, nullptr, nullptr); });
        } else {
          // Tested before a reference is taken, so a wrong argument leaves nothing to release.
          if (!PyCallable_Check(sink.ptr())) raiseCannotConvert(sink, "a callable");
          // borrow adds a reference and release() detaches it from its C++ owner, so the count
          // stays raised when this block ends. From here the C side holds the sink until it calls
          // releaseSink.
          PyObject* context = nb::borrow(sink).release().ptr();
          rc = unlocked([&] {
            return vireo_connection_trace(handle.get(), &callSink, context, &releaseSink);
          });
        }
        if (rc != 0) raiseStyxError();
      },
      nb::is_method(), nb::arg("sink").none(), nb::scope(connection), nb::name("_trace"),
      nb::sig("def _trace(self, sink: typing.Callable[[str], object] | None) -> None"),
      "Calls sink with each message's line from now on; None stops.");
  connection.attr("capture") = nb::cpp_function(
      [](nb::handle self, nb::handle path) {
        Handle<vireo_connection> handle = usable(self);
        const bool stop = path.is_none();
        // The path is converted while the interpreter lock is held, and the string outlives the
        // call that reads its c_str().
        const std::string file = stop ? std::string() : pathArgument(path);
        const int rc = unlocked([&] {
          return vireo_connection_capture(handle.get(), stop ? nullptr : file.c_str());
        });
        if (rc != 0) raiseStyxError(path);
      },
      nb::is_method(), nb::arg("path").none(), nb::scope(connection), nb::name("capture"),
      nb::sig("def capture(self, path: " WICKET_PATH_TYPE " | None) -> None"),
      "Writes every message from now on to a new pcapng file at path, which\n"
      "Wireshark and tshark decode as 9P (TCP port 564, the client 127.0.0.1,\n"
      "the server 127.0.0.2). Each message is written as it passes, so the\n"
      "file holds everything up to a crash. None stops and closes the file.");
  connection.attr("stats") = nb::cpp_function(
      [](nb::handle self) {
        Handle<vireo_connection> handle = usable(self);
        // A local struct, so it can be filled without the interpreter lock; the Python dicts are
        // built from it only after the lock is back.
        vireo_stats s{};
        if (unlocked([&] { return vireo_connection_stats(handle.get(), &s); }) != 0) {
          raiseStyxError();
        }
        nb::dict d;
        d["requests"] = s.requests;
        d["replies"] = s.replies;
        d["bytes_sent"] = s.bytes_sent;
        d["bytes_received"] = s.bytes_received;
        d["errors"] = s.errors;
        d["max_in_flight"] = s.max_in_flight;
        nb::dict rtt;
        rtt["min"] = s.rtt_min;
        rtt["p50"] = s.rtt_p50;
        rtt["p90"] = s.rtt_p90;
        rtt["p99"] = s.rtt_p99;
        rtt["max"] = s.rtt_max;
        d["rtt"] = rtt;
        return d;
      },
      nb::is_method(), nb::scope(connection), nb::name("stats"),
      nb::sig("def stats(self) -> dict[str, typing.Any]"),
      "Messages and bytes each way, errors (Rerror and malformed replies),\n"
      "the most requests in flight at once and round trips in seconds (min,\n"
      "p50, p90, p99, max), counted since the connection was first watched:\n"
      "by a trace, a capture or the first call of stats(), which starts them.");
}

}  // namespace wicket

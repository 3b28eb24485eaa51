// Client: the working directory, whole-file reads and writes, listings,
// stat and open files.
#include <climits>
#include <cstdlib>
#include <memory>

#include <nanobind/stl/string.h>

#include "binding/python_module/objects.h"

namespace wicket {

namespace {

using Kept = KeepsAlive<PyClient, &PyClient::connection>;

// The handle of a client that can still be used, or StyxError.
Handle<vireo_client> usable(PyClient& self) {
  if (!self.handle) raiseStyxError("not connected", -1);
  return self.handle;
}

}  // namespace

void defineClient(nb::module_& m) {
  nb::class_<PyClient>(m, "Client",
                       "A client attached to the device of a connection, with a working\n"
                       "directory (\"/\" at first) from which relative paths are taken.\n"
                       "Paths are str or bytes; file contents are bytes.",
                       nb::type_slots(Kept::slots))
      .def(
          "__init__",
          [](PyClient* self, nb::handle c) {
            if (!c.is_none() && !nb::isinstance<PyConnection>(c))
              raiseCannotConvert(c, "wicket.Connection");
            Handle<vireo_connection> connection = handleOf<PyConnection>(c);
            if (!connection) raiseStyxError("not connected", -1);
            vireo_client* raw =
                unlocked([&] { return vireo_client_new(connection.get()); });
            if (raw == nullptr) raiseStyxError();
            new (self) PyClient();
            self->handle = adopt<vireo_client, vireo_client_delete>(raw);
            self->connection = nb::borrow(c);
          },
          nb::arg("c").none(),
          nb::sig("def __init__(self, c: Connection | None) -> None"),
          "Attaches to the device of connection c. Raises StyxError if that\n"
          "fails, TypeError if c is not a Connection.")
      .def(
          "cwd",
          [](PyClient& self) {
            Handle<vireo_client> handle = usable(self);
            bool ok = false;
            std::string text = unlocked([&] {
              const char* cwd = vireo_client_cwd(handle.get());
              ok = cwd != nullptr;
              return std::string(ok ? cwd : "");
            });
            if (!ok) raiseStyxError();
            return deviceText(text);
          },
          nb::sig("def cwd(self) -> str"), "The working directory's path, normalised and absolute.")
      .def(
          "cd", [](nb::handle self, nb::handle p) { self.attr("setcwd")(p); }, nb::arg("p"),
          nb::sig("def cd(self, p: " WICKET_PATH_TYPE ") -> None"), "The same as setcwd(p).")
      .def(
          "setcwd",
          [](PyClient& self, nb::handle p) {
            std::string path = pathArgument(p);
            Handle<vireo_client> handle = usable(self);
            int status = unlocked([&] { return vireo_client_setcwd(handle.get(), path.c_str()); });
            if (status != 0) raiseStyxError(p);
          },
          nb::arg("p"),
          nb::sig("def setcwd(self, p: " WICKET_PATH_TYPE ") -> None"),
          "Makes p the working directory; a relative p is taken from the\n"
          "current one. Raises StyxError, leaving it unchanged, if p is not a\n"
          "directory.")
      .def(
          "ls",
          [](nb::handle self, nb::handle p) {
            return nb::type<PyDirectory>()(self, p);
          },
          nb::arg("p") = "",
          nb::sig("def ls(self, p: " WICKET_PATH_TYPE " = '') -> Directory"),
          "A Directory listing p (by default the working directory).")
      .def(
          "write",
          [](PyClient& self, nb::handle path, nb::handle s) {
            std::string target = pathArgument(path);
            WriteData data(s);
            Handle<vireo_client> handle = usable(self);
            long long taken = unlocked([&] {
              return vireo_client_write(handle.get(), target.c_str(), data.data(), data.size());
            });
            if (taken < 0) raiseStyxError(path);
            return taken;
          },
          nb::arg("path"), nb::arg("s"),
          nb::sig("def write(self, path: " WICKET_PATH_TYPE ", "
                  "s: bytes | bytearray | memoryview | str) -> int"),
          "Writes all of s (bytes-like, or str as UTF-8) to the file at path\n"
          "from its start, in as many requests as it takes; returns the number\n"
          "of bytes the device took.")
      .def(
          "readAll",
          [](PyClient& self, nb::handle path, nb::handle lim) {
            // None: to the end of the file, however long.
            long long limit = lim.is_none() ? LLONG_MAX : clampedIndex(lim, LLONG_MIN, LLONG_MAX);
            if (limit < 0) {
              PyErr_SetString(PyExc_ValueError, "lim must not be negative");
              throw nb::python_error();
            }
            std::string target = pathArgument(path);
            Handle<vireo_client> handle = usable(self);
            // The bytes object itself is filled, straight from the transport.
            BytesBuffer buffer;
            long long length = unlocked([&] {
              return vireo_client_read_all_into(handle.get(), target.c_str(), limit,
                                                buffer.first(), buffer.firstSize(),
                                                &BytesBuffer::grow, &buffer);
            });
            return buffer.finish(length, path);
          },
          nb::arg("path"), nb::arg("lim").none() = 32767,
          nb::sig("def readAll(self, path: " WICKET_PATH_TYPE ", lim: int | None = 32767) -> bytes"),
          "The contents of the file at path, at most lim bytes, as bytes;\n"
          "lim=None reads the whole file.")
      .def(
          "stat",
          [](PyClient& self, nb::handle path) {
            std::string target = pathArgument(path);
            Handle<vireo_client> handle = usable(self);
            vireo_dirent* raw =
                unlocked([&] { return vireo_client_stat(handle.get(), target.c_str()); });
            if (raw == nullptr) raiseStyxError(path);
            return newDirent(raw);
          },
          nb::arg("path"),
          nb::sig("def stat(self, path: " WICKET_PATH_TYPE ") -> Dirent"),
          "The Dirent (name, mode, size) of the file or directory at path.")
      .def(
          "_open",
          [](PyClient& self, nb::handle path, int flags) {
            std::string target = pathArgument(path);
            Handle<vireo_client> handle = usable(self);
            vireo_file* raw = unlocked(
                [&] { return vireo_client_open(handle.get(), target.c_str(), flags); });
            if (raw == nullptr) raiseStyxError(path);
            return newFile(raw, nb::find(&self));
          },
          nb::arg("path"), nb::arg("flags"),
          nb::sig("def _open(self, path: " WICKET_PATH_TYPE ", "
                  "flags: int) -> File"),
          "The File at path, opened with the flags 1 (read), 2 (write) and 4\n"
          "(truncate); open() builds Python's file objects on it.")
      .def("close", &closeObject<PyClient>,
           nb::sig("def close(self) -> None"),
           "Lets the client go: its fids are clunked once no File made from it\n"
           "is open. Later calls raise StyxError \"not connected\".")
      .def("__del__", &closeObject<PyClient>,
           nb::sig("def __del__(self) -> None"),
           "The same as close().")
      .def("__enter__", [](nb::handle self) { return nb::borrow(self); },
           nb::sig("def __enter__(self) -> typing_extensions.Self"),
           "Returns the client.")
      .def(
          "__exit__",
          [](nb::handle self, nb::handle, nb::handle, nb::handle) { closeObject<PyClient>(self); },
          nb::arg("type").none(), nb::arg("value").none(), nb::arg("traceback").none(),
          nb::sig("def __exit__(self, type: object, value: object, traceback: object) -> None"),
          "Closes the client.");
}

}  // namespace wicket

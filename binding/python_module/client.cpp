// Client: the working directory, whole-file reads and writes, listings,
// stat and open files.
#include <climits>
#include <cstdlib>
#include <memory>

#include <nanobind/stl/string.h>

#include "binding/python_module/class_helpers.h"
#include "binding/python_module/objects.h"
#include "binding/python_module/types.h"

namespace wicket {

namespace {

using Kept = KeepsAlive<PyClient, &PyClient::connection>;

}  // namespace

// Binds the client class to the C interface. A path method first turns its Python arguments into
// C++ values, then takes its own copy of the handle, and only then makes the call with the
// interpreter lock released. That order matters: the conversions need the interpreter, while the
// copy keeps the client alive if another thread closes it during the call. Failures come back as
// null or negative results and are raised as StyxError once the lock is held again.
void defineClient(nb::module_& m) {
  nb::class_<PyClient> cls(m, "Client",
                         "A client attached to the device of a connection, with a working\n"
                         "directory (\"/\" at first) from which relative paths are taken.\n"
                         "Paths are str or bytes; file contents are bytes.",
                         nb::type_slots(Kept::slots));
  cls.def(
          "__init__",
          [](PyClient* self, nb::handle c) {
            // None passes this test on purpose: the TypeError is for other types, and a missing
            // connection is left to the StyxError of the next step.
            if (!c.is_none() && !nb::isinstance<PyConnection>(c))
              raiseCannotConvert(c, "wicket.Connection");
            Handle<vireo_connection> connection = usable(handleOf<PyConnection>(c));
            // Attaching comes before the object is constructed, so a failure raises while self is
            // still raw storage and there is nothing to undo.
            vireo_client* raw = checked([&] { return vireo_client_new(connection.get()); });
            // nanobind has allocated the storage but not constructed it; the fields below can be
            // assigned only after this placement new.
            new (self) PyClient();
            self->handle = adopt<vireo_client, vireo_client_delete>(raw);
            // Holds the Python Connection object itself, beside the C handle, so that it is not
            // collected while this client refers to it.
            self->connection = nb::borrow(c);
          },
          nb::arg("c").none(),
          nb::sig("def __init__(self, c: Connection | None) -> None"),
          "Attaches to the device of connection c. Raises StyxError if that\n"
          "fails, TypeError if c is not a Connection.")
      .def(
          "cwd",
          [](PyClient& self) {
            Handle<vireo_client> handle = usable(self.handle);
            bool ok = false;
            // The text is copied inside the call, while the C string is at hand. A null is noted
            // in ok, because the empty string returned in its place could not be told from a real
            // result; that is also why checked() is not used here.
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
            // Converted before the handle is looked at, so a bad path is reported as such even on
            // a closed client.
            std::string path = pathArgument(p);
            Handle<vireo_client> handle = usable(self.handle);
            // p goes along as the original object, so that the error can name the path as the
            // caller gave it.
            checked([&] { return vireo_client_setcwd(handle.get(), path.c_str()); }, p);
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
            // Must live until the call returns: the lambda reads its pointer and size while the
            // interpreter lock is released.
            WriteData data(s);
            Handle<vireo_client> handle = usable(self.handle);
            // Only a negative count raises; 0 is a valid result and is returned.
            return checked(
                [&] {
                  return vireo_client_write(handle.get(), target.c_str(), data.data(), data.size());
                },
                path);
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
            // The lower bound of the clamp is LLONG_MIN and not 0, so a negative lim arrives here
            // still negative and is refused. A lim of 0 is accepted.
            if (limit < 0) {
              PyErr_SetString(PyExc_ValueError, "lim must not be negative");
              throw nb::python_error();
            }
            std::string target = pathArgument(path);
            Handle<vireo_client> handle = usable(self.handle);
            // The bytes object itself is filled, straight from the transport.
            BytesBuffer buffer;
            // Uses unlocked and not checked, since the length is judged by finish below. The C
            // interface gets the first block and its size, and grow with &buffer as its context
            // for more room; grow is thus entered without the interpreter lock.
            long long length = unlocked([&] {
              return vireo_client_read_all_into(handle.get(), target.c_str(), limit,
                                                buffer.first(), buffer.firstSize(),
                                                &BytesBuffer::grow, &buffer);
            });
            // Receives the length even when it reports a failure, with path for naming the file in
            // the error.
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
            Handle<vireo_client> handle = usable(self.handle);
            // checked raises on null, so newDirent is given only a real result.
            return newDirent(
                checked([&] { return vireo_client_stat(handle.get(), target.c_str()); }, path));
          },
          nb::arg("path"),
          nb::sig("def stat(self, path: " WICKET_PATH_TYPE ") -> Dirent"),
          "The Dirent (name, mode, size) of the file or directory at path.")
      .def(
          "_open",
          [](PyClient& self, nb::handle path, int flags) {
            std::string target = pathArgument(path);
            Handle<vireo_client> handle = usable(self.handle);
            // flags are passed on as they are and can be combined: 6 is write (2) plus truncate
            // (4).
            vireo_file* raw = checked(
                [&] { return vireo_client_open(handle.get(), target.c_str(), flags); }, path);
            // nb::find gives the existing Python object around self, so the File is tied to that
            // client and not to a second wrapper.
            return newFile(raw, nb::find(&self));
          },
          nb::arg("path"), nb::arg("flags"),
          nb::sig("def _open(self, path: " WICKET_PATH_TYPE ", "
                  "flags: int) -> File"),
          "The File at path, opened with the flags 1 (read), 2 (write) and 4\n"
          "(truncate); open() builds Python's file objects on it.");
  // The same function serves close() and __del__, so it runs again on a client already closed, and
  // may run on one whose __init__ raised; it has to accept both.
  defClose<&closeObject<PyClient>>(
      cls,
      "Lets the client go: its fids are clunked once no File made from it\n"
      "is open. Later calls raise StyxError \"not connected\".");
  defContext<&closeObject<PyClient>>(cls, "Returns the client.", "Closes the client.");
}

}  // namespace wicket

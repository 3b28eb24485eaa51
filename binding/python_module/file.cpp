// File: an open remote file with a current offset.
#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <string>

#include "binding/python_module/class_helpers.h"
#include "binding/python_module/objects.h"
#include "binding/python_module/types.h"

namespace wicket {

namespace {

using Kept = KeepsAlive<PyFile, &PyFile::client>;

// The common gate of read, readinto, write, tell and seek: an empty handle ends in the "file not
// open" error. It returns a handle of its own, which the caller keeps in a local for the whole of
// its call instead of using the member.
Handle<vireo_file> openFile(PyFile& self) { return usable(self.handle, "file not open"); }

}  // namespace

// Builds a File around an already open vireo_file. Ownership of raw is taken before anything that
// can throw, so a failed allocation still frees it. client is borrowed, which adds a reference, so
// the File keeps its Client object alive. The instance is marked ready only after the placement
// new has constructed it.
nb::object newFile(vireo_file* raw, nb::handle client) {
  Handle<vireo_file> handle = adopt<vireo_file, vireo_file_delete>(raw);
  nb::object object = nb::inst_alloc(nb::type<PyFile>());
  new (nb::inst_ptr<PyFile>(object)) PyFile{std::move(handle), nb::borrow(client)};
  nb::inst_mark_ready(object);
  return object;
}

// Must have run before newFile is called, which finds the Python type through nb::type<PyFile>().
void defineFile(nb::module_& m) {
  nb::class_<PyFile> cls(m, "File",
                       "An open remote file with a current offset, made by Client.open().\n"
                       "A File made directly has no file: read and write raise StyxError.",
                       nb::type_slots(Kept::slots));
  // The handle stays empty, which is the state that openFile refuses and stat answers with None.
  // As any arguments are accepted, a derived class can pass its own on to this constructor.
  cls.def(
          "__init__", [](PyFile* self, nb::args, nb::kwargs) { new (self) PyFile(); },
          nb::sig("def __init__(self, *args: object, **kwargs: object) -> None"),
          "Makes a File without a file; any arguments are ignored.")
      .def(
          "stat",
          [](PyFile& self) -> nb::object {
            // Copied directly instead of through openFile, because an empty handle is an ordinary
            // answer here and not an error.
            Handle<vireo_file> handle = self.handle;
            if (!handle) return nb::none();
            // newDirent takes ownership of the returned entry, so the Dirent can outlive this
            // File.
            return newDirent(checked([&] { return vireo_file_stat(handle.get()); }));
          },
          nb::sig("def stat(self) -> Dirent | None"),
          "The open file's Dirent (name, mode, size); None for a File without a file.")
      .def(
          "open",
          [](nb::handle self) {
            // Only a derived class that defines _isopen gets past this.
            (void)nb::bool_(self.attr("_isopen"));
          },
          nb::sig("def open(self) -> None"),
          "Tests the attribute _isopen, which File itself does not have\n"
          "(AttributeError). Use Client.open() to open a file.")
      .def(
          "read",
          [](PyFile& self, nb::handle l) {
            // The full range will do, since only the sign is tested and nothing is added. An l too
            // large for a long long becomes LLONG_MAX. The sign is tested before the handle, so
            // read(-1) raises ValueError even on a File without a file.
            long long wanted = clampedIndex(l, LLONG_MIN, LLONG_MAX);
            if (wanted < 0) {
              PyErr_SetString(PyExc_ValueError, "l must not be negative");
              throw nb::python_error();
            }
            Handle<vireo_file> handle = openFile(self);
            // The bytes object itself is filled, straight from the transport.
            BytesBuffer buffer;
            // Runs without Python's lock, so other Python threads can go on during the transfer.
            // Data goes first into the space given by first() and firstSize(); grow, called back
            // with &buffer, supplies more. The buffer therefore has to stay in place until the
            // call returns. finish runs afterwards, with the lock held again, and receives length
            // untested.
            long long length = unlocked([&] {
              return vireo_file_read_into(handle.get(), wanted, buffer.first(), buffer.firstSize(),
                                          &BytesBuffer::grow, &buffer);
            });
            return buffer.finish(length);
          },
          nb::arg("l"),
          nb::sig("def read(self, l: int) -> bytes"),
          "Reads up to l bytes from the current offset, fewer only at the end\n"
          "of the file, and moves the offset past them.")
      .def(
          "readinto",
          [](PyFile& self, nb::handle b) {
            Py_buffer view;
            // A read-only object such as bytes fails this request. Python's own error is cleared
            // first, so that typeName runs with no exception pending and the TypeError below names
            // the type that was passed.
            if (PyObject_GetBuffer(b.ptr(), &view, PyBUF_WRITABLE) != 0) {
              PyErr_Clear();
              PyErr_Format(PyExc_TypeError, "readinto() needs a writable bytes-like object, not %U",
                           typeName(b).ptr());
              throw nb::python_error();
            }
            // Releases the view on every way out, including a throw from openFile. While the view
            // is held a bytearray refuses to be resized, so view.buf stays valid during the
            // transfer.
            std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> held(&view, PyBuffer_Release);
            Handle<vireo_file> handle = openFile(self);
            // An empty buffer sends no request, and its 0 does not mean the end of the file. The
            // test follows openFile, so a File without a file raises even for an empty buffer.
            // size_t{0} matches the type of the other return, as the lambda's return type is
            // deduced.
            if (view.len == 0) return size_t{0};
            // Received straight into the caller's buffer.
            return static_cast<size_t>(checked([&] {
              return vireo_file_read_once(handle.get(), view.buf, static_cast<size_t>(view.len));
            }));
          },
          nb::arg("b"),
          nb::sig("def readinto(self, b: typing_extensions.Buffer) -> int"),
          "Reads into the writable buffer b with one request, at most what one\n"
          "message carries, and moves the offset past the bytes read; returns\n"
          "their number, 0 only at the end of the file. A stream that has less\n"
          "ready answers with less.")
      .def(
          "write",
          [](PyFile& self, nb::handle s) {
            // Made before the handle is checked, so an unsuitable s is reported even on a File
            // without a file. It must live until the write returns, since data.data() is read
            // during the call.
            WriteData data(s);
            Handle<vireo_file> handle = openFile(self);
            return checked(
                [&] { return vireo_file_write_all(handle.get(), data.data(), data.size()); });
          },
          nb::arg("s"),
          nb::sig("def write(self, s: bytes | bytearray | memoryview | str) -> int"),
          "Writes all of s (bytes-like, or str as UTF-8) at the current offset\n"
          "and moves the offset past it; returns the number of bytes the\n"
          "device took, fewer only if it stopped taking them.")
      .def(
          "tell",
          [](PyFile& self) {
            Handle<vireo_file> handle = openFile(self);
            // The connection's lock may be held by a call waiting on Python.
            return unlocked([&] { return vireo_file_tell(handle.get()); });
          },
          nb::sig("def tell(self) -> int"), "The current offset.")
      .def(
          "seek",
          [](PyFile& self, nb::handle offset) {
            // Negative offsets are refused before the cast to uint64_t, where -1 would turn into
            // 18446744073709551615. Offsets beyond the range of long long are clamped to
            // 9223372036854775807.
            long long to = clampedIndex(offset, LLONG_MIN, LLONG_MAX);
            if (to < 0) {
              PyErr_SetString(PyExc_ValueError, "offset must not be negative");
              throw nb::python_error();
            }
            Handle<vireo_file> handle = openFile(self);
            checked([&] { return vireo_file_seek(handle.get(), static_cast<uint64_t>(to)); });
          },
          nb::arg("offset"), nb::sig("def seek(self, offset: int) -> None"),
          "Moves the current offset to offset, counted from the file's start.");
  defClose<&closeObject<PyFile>>(cls, "Closes the file. Closing twice is harmless.");
  // Leaving a with block runs the same closeObject as close(), so closing inside the block means
  // that it runs twice on one object.
  defContext<&closeObject<PyFile>>(cls, "Returns the file.", "Closes the file.");
}

}  // namespace wicket

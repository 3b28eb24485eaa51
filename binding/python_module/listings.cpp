// Directory, a listing read once, and Dirent, a copy of one of its entries.
#include <sys/stat.h>

#include <climits>

#include "binding/python_module/objects.h"

namespace wicket {

namespace {

// The mode word's top bit (DMDIR) marks a directory.
bool direntIsDirectory(PyDirent& self) {
  // Cast to unsigned so that the sign bit can be tested as an ordinary bit: 0x800001ED, a
  // directory with 0755, is a negative number in the signed form the library returns.
  return (static_cast<uint32_t>(vireo_dirent_mode(self.handle.get())) & 0x80000000u) != 0;
}

using Kept = KeepsAlive<PyDirectory, &PyDirectory::client>;

// The printed forms of a listing are plain Python.
nb::object listing(const char* name) {
  // Imported when a printing method is called and not while the classes are defined. Later calls
  // find the module in sys.modules, and an import error is raised from the method that needed it.
  return nb::module_::import_("wicket._listing").attr(name);
}

// Used by both classes below. The attribute tells the compiler that control does not come back, so
// callers need no return after it. Setting the error before the throw is required, since
// nb::python_error picks up the pending one.
[[noreturn]] void raiseIndexError() {
  PyErr_SetString(PyExc_IndexError, "directory index out of range");
  throw nb::python_error();
}

}  // namespace

// Turns a raw entry into a Python object without going through __init__. raw is owned from the
// first line on, so an exception in inst_alloc does not leak it. The order of allocating,
// constructing in place and marking ready is fixed: nanobind must not treat the storage as a live
// PyDirent earlier.
nb::object newDirent(vireo_dirent* raw) {
  Handle<vireo_dirent> handle = adopt<vireo_dirent, vireo_dirent_delete>(raw);
  nb::object object = nb::inst_alloc(nb::type<PyDirent>());
  new (nb::inst_ptr<PyDirent>(object)) PyDirent{std::move(handle)};
  nb::inst_mark_ready(object);
  return object;
}

// Registers both classes in one go. Directory's methods refer to PyDirent and the other way round,
// but only inside bodies that run later, so the order of the two registrations does not matter to
// them. In both classes close and __del__ share closeObject, which thus runs a second time on an
// object that was closed by hand.
void defineListings(nb::module_& m) {
  nb::class_<PyDirectory>(
      m, "Directory",
      "A directory's entries as read once, when the listing was made: a\n"
      "read-only sequence of Dirent. Indexing and printing send nothing.",
      nb::type_slots(Kept::slots))
      .def(
          "__init__",
          [](PyDirectory* self, nb::handle client, nb::handle path) {
            // Only the type is checked here. None is let through and, if it yields no handle, ends
            // in "not connected" below.
            if (!client.is_none() && !nb::isinstance<PyClient>(client))
              raiseCannotConvert(client, "wicket.Client");
            // Converted before the connection is checked, so an unsuitable path is reported first.
            // The std::string also gives the call below text that does not depend on the Python
            // object.
            std::string target = pathArgument(path);
            Handle<vireo_client> handle = handleOf<PyClient>(client);
            // Covers a client without a connection, before a null pointer could reach
            // vireo_directory_new.
            if (!handle) raiseStyxError("not connected", -1);
            // The listing is read without Python's lock, so other Python threads keep running
            // while the server answers. The lambda therefore uses only the C++ locals and no
            // Python object.
            vireo_directory* raw =
                unlocked([&] { return vireo_directory_new(handle.get(), target.c_str()); });
            // Tested after unlocked has returned, because raising a Python exception needs the
            // lock.
            if (raw == nullptr) raiseStyxError(path);
            // Constructs the object in the raw storage that nanobind provides. Every refusal above
            // happens before this, so a failed listing leaves nothing to destroy.
            new (self) PyDirectory();
            self->handle = adopt<vireo_directory, vireo_directory_delete>(raw);
            // Adds a reference to the client, held for as long as the Directory keeps this member;
            // Kept is built on the same member.
            self->client = nb::borrow(client);
          },
          nb::arg("client").none(), nb::arg("path") = "",
          nb::sig("def __init__(self, client: Client | None, path: " WICKET_PATH_TYPE " = '') -> None"),
          "Lists path (by default the client's working directory). Raises\n"
          "StyxError if it cannot be listed, \"not a directory\" for a file.")
      .def(
          "__len__",
          [](PyDirectory& self) { return vireo_directory_count(self.handle.get()); },
          nb::sig("def __len__(self) -> int"), "The number of entries.")
      .def(
          "__getitem__",
          [](nb::handle self, nb::handle key) {
            // An int or a subclass of it is required, so d[True] means d[1], while a slice or a
            // float raises TypeError.
            if (!PyLong_Check(key.ptr())) {
              PyErr_Format(PyExc_TypeError, "directory indices must be integers, not %U",
                           typeName(key).ptr());
              throw nb::python_error();
            }
            // The halved limits leave room for the addition of count. Even a huge negative key
            // stays negative after it and a huge positive one stays above any real count, so both
            // end in IndexError.
            long long index = clampedIndex(key, LLONG_MIN / 2, LLONG_MAX / 2);
            // Goes through Python's length protocol and so respects a __len__ overridden in a
            // derived class.
            long long count = nb::len(self);
            // For 5 entries, -5 becomes 0 and -1 becomes 4; -6 becomes -1 and fails the range
            // test, like 5 itself.
            if (index < 0) index += count;
            if (index < 0 || index >= count) raiseIndexError();
            // Calls the Python constructor of Dirent, which copies the entry out of this listing.
            // It takes indices from 0 only, so the conversion above must come first.
            return nb::type<PyDirent>()(self, index);
          },
          nb::arg("key"),
          nb::sig("def __getitem__(self, key: int) -> Dirent"),
          "The entry at index key, counted from 0; negative from the end.")
      .def(
          "path",
          [](PyDirectory& self) { return deviceText(vireo_directory_path(self.handle.get())); },
          nb::sig("def path(self) -> str"), "The listed directory's normalised absolute path.")
      .def(
          "names",
          [](nb::handle self) { return nb::list(listing("names")(self)); },
          nb::sig("def names(self) -> list[str]"), "The entries' names, in order.")
      .def(
          "__str__",
          [](nb::handle self) { return nb::str(listing("text")(self)); },
          nb::sig("def __str__(self) -> str"), "The names separated by blanks.")
      .def(
          "ls",
          [](nb::handle self, nb::handle l) { listing("ls")(self, l); },
          nb::arg("l").none() = false,
          nb::sig("def ls(self, l: object = False) -> None"),
          "Prints the listing to sys.stdout: the names on one line, or with l\n"
          "true one line per entry with mode, owner, group, size and name.")
      .def("close", &closeObject<PyDirectory>,
           nb::sig("def close(self) -> None"),
           "Lets the listing go.")
      .def("__del__", &closeObject<PyDirectory>,
           nb::sig("def __del__(self) -> None"),
           "The same as close().");

  nb::class_<PyDirent>(m, "Dirent",
                       "One directory entry: name, mode, size, owners, times and qid. A\n"
                       "copy that outlives the listing it came from.")
      .def(
          "__init__",
          [](PyDirent* self, nb::handle d, nb::handle key) {
            // None passes the type check and goes to handleOf like a Directory; other types are
            // refused by name.
            if (!d.is_none() && !nb::isinstance<PyDirectory>(d))
              raiseCannotConvert(d, "wicket.Directory");
            // Clamped to what an int can hold before the cast in the lookup. A key of 4294967297
            // thus becomes INT_MAX, where a bare cast could turn it into 1 and fetch the wrong
            // entry. All negative keys become -1.
            long long index = clampedIndex(key, -1, INT_MAX);
            Handle<vireo_directory> directory = handleOf<PyDirectory>(d);
            vireo_dirent* raw = vireo_directory_entry(directory.get(), static_cast<int>(index));
            // The library's null result is the range check, so no count is compared here.
            if (raw == nullptr) raiseIndexError();
            // Placed after the lookup, so the storage is constructed only when there is an entry
            // to own.
            new (self) PyDirent();
            self->handle = adopt<vireo_dirent, vireo_dirent_delete>(raw);
          },
          nb::arg("d").none(), nb::arg("key"),
          nb::sig("def __init__(self, d: Directory | None, key: int) -> None"),
          "A copy of entry key (from 0, not from the end) of Directory d.")
      .def(
          "name", [](PyDirent& self) { return deviceText(vireo_dirent_name(self.handle.get())); },
          nb::sig("def name(self) -> str"), "The entry's name.")
      .def(
          "mode", [](PyDirent& self) { return vireo_dirent_mode(self.handle.get()); },
          nb::sig("def mode(self) -> int"),
          "The 32-bit mode word as a signed int: a directory's is negative.")
      .def(
          "is_dir", [](PyDirent& self) { return direntIsDirectory(self); },
          nb::sig("def is_dir(self) -> bool"), "Whether the entry is a directory.")
      .def(
          "is_file", [](PyDirent& self) { return !direntIsDirectory(self); },
          nb::sig("def is_file(self) -> bool"), "Whether the entry is a file (not a directory).")
      .def_prop_ro(
          "st_mode",
          [](PyDirent& self) {
            // Taken as unsigned so that the mask below works on plain bits. A file with mode 0644
            // becomes 0100644 and a directory with 0755 becomes 040755; flags outside the nine
            // permission bits are left out.
            const auto mode = static_cast<uint32_t>(vireo_dirent_mode(self.handle.get()));
            return (direntIsDirectory(self) ? S_IFDIR : S_IFREG) | (mode & 0777u);
          },
          nb::sig("def st_mode(self) -> int"),
          "The mode as os.stat gives it (S_IFDIR or S_IFREG and the permission\n"
          "bits), for the stat module's S_ISDIR and filemode.")
      .def(
          "size", [](PyDirent& self) { return vireo_dirent_size(self.handle.get()); },
          nb::sig("def size(self) -> int"), "The length in bytes.")
      .def(
          "uid", [](PyDirent& self) { return deviceText(vireo_dirent_uid(self.handle.get())); },
          nb::sig("def uid(self) -> str"), "The owner's name.")
      .def(
          "gid", [](PyDirent& self) { return deviceText(vireo_dirent_gid(self.handle.get())); },
          nb::sig("def gid(self) -> str"), "The group's name.")
      .def(
          "muid", [](PyDirent& self) { return deviceText(vireo_dirent_muid(self.handle.get())); },
          nb::sig("def muid(self) -> str"), "The name of whoever last changed the file.")
      .def(
          "atime", [](PyDirent& self) { return vireo_dirent_atime(self.handle.get()); },
          nb::sig("def atime(self) -> int"), "The last access, in seconds since 1970.")
      .def(
          "mtime", [](PyDirent& self) { return vireo_dirent_mtime(self.handle.get()); },
          nb::sig("def mtime(self) -> int"), "The last change, in seconds since 1970.")
      .def(
          "qid",
          [](PyDirent& self) {
            // Fetched once for the three reads that fill the tuple, which then stands on its own.
            vireo_dirent* entry = self.handle.get();
            return nb::make_tuple(vireo_dirent_qid_type(entry), vireo_dirent_qid_version(entry),
                                  vireo_dirent_qid_path(entry));
          },
          nb::sig("def qid(self) -> tuple[int, int, int]"),
          "The server's identity of the file: (type, version, path), as 9P2000\n"
          "orders them.")
      .def(
          "__str__",
          [](nb::handle self) {
            // Python's % operator does the formatting, with values from the Python methods, so
            // overrides in a derived class show up in the text. The mode is printed in decimal:
            // 0644 appears as 420.
            return nb::str("%s : %d bytes : mode=%d")
                .attr("__mod__")(nb::make_tuple(self.attr("name")(), self.attr("size")(),
                                                self.attr("mode")()));
          },
          nb::sig("def __str__(self) -> str"), "\"name : size bytes : mode=mode\".")
      .def(
          "__repr__",
          [](nb::handle self) {
            // The tuple follows this format's order, mode before size, which is the opposite of
            // __str__ above. Both are integers, so swapping them would raise no error and only
            // print wrong values.
            return nb::str("<Dirent: name = \"%s\", mode = %d, size = %d>")
                .attr("__mod__")(nb::make_tuple(self.attr("name")(), self.attr("mode")(),
                                                self.attr("size")()));
          },
          nb::sig("def __repr__(self) -> str"), "Name, mode and size, in that order.")
      .def("close", &closeObject<PyDirent>,
           nb::sig("def close(self) -> None"),
           "Lets the entry go.")
      .def("__del__", &closeObject<PyDirent>,
           nb::sig("def __del__(self) -> None"),
           "The same as close().");
}

}  // namespace wicket

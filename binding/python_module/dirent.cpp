// Dirent, a copy of one entry of a listing.
#include <sys/stat.h>

#include <climits>

#include "binding/python_module/class_helpers.h"
#include "binding/python_module/objects.h"
#include "binding/python_module/types.h"

namespace wicket {

namespace {

// The mode word's top bit (DMDIR) marks a directory.
bool direntIsDirectory(PyDirent& self) {
  // The mode comes back signed, so it is made unsigned before the bit test. A directory with
  // permissions 0755 has the word 0x800001ED, which mode() shows as -2147483155.
  return (static_cast<uint32_t>(vireo_dirent_mode(self.handle.get())) & 0x80000000u) != 0;
}

}  // namespace

// Wraps an entry that did not come through __init__, such as the one File.stat gets. Ownership of
// raw is taken first, so it is freed if the allocation after it throws. inst_alloc gives
// unconstructed storage, the placement new fills it, and only then may the instance be marked
// ready, which tells nanobind that there is a C++ object to use and later destroy.
nb::object newDirent(vireo_dirent* raw) {
  Handle<vireo_dirent> handle = adopt<vireo_dirent, vireo_dirent_delete>(raw);
  nb::object object = nb::inst_alloc(nb::type<PyDirent>());
  new (nb::inst_ptr<PyDirent>(object)) PyDirent{std::move(handle)};
  nb::inst_mark_ready(object);
  return object;
}

// Must have run before newDirent or Directory.__getitem__ is used, since both look up the Python
// type with nb::type<PyDirent>().
void defineDirent(nb::module_& m) {
  nb::class_<PyDirent> cls(m, "Dirent",
                         "One directory entry: name, mode, size, owners, times and qid. A\n"
                         "copy that outlives the listing it came from.");
  cls.def(
          "__init__",
          [](PyDirent* self, nb::handle d, nb::handle key) {
            // None is not refused here. It goes on to handleOf, and a null entry from the lookup
            // below is then reported as an IndexError.
            if (!d.is_none() && !nb::isinstance<PyDirectory>(d))
              raiseCannotConvert(d, "wicket.Directory");
            // The limits make the cast to int below lossless. Without them a key of 4294967296
            // could narrow to 0 and quietly return the first entry. Every negative key becomes -1,
            // and keys beyond the int range become INT_MAX.
            long long index = clampedIndex(key, -1, INT_MAX);
            Handle<vireo_directory> directory = handleOf<PyDirectory>(d);
            // The range check is left to the library: a null result means that there is no such
            // entry. Negative keys are not counted from the end, unlike in Directory.__getitem__,
            // which converts them before it calls this constructor.
            vireo_dirent* raw = vireo_directory_entry(directory.get(), static_cast<int>(index));
            if (raw == nullptr) raiseIndexError();
            // The object is constructed only once the lookup has succeeded, so the IndexError
            // above leaves the storage untouched.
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
            // Only the lowest nine bits carry over, and the type is supplied anew from the
            // directory bit. The word 0x800001ED gives S_IFDIR | 0755, that is 040755 in octal,
            // and a plain file with 0644 gives 0100644. Other flag bits in the word are dropped,
            // and whatever is not a directory counts as a regular file.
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
            // The three parts are read into a Python tuple at once, so the result no longer
            // depends on the entry.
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
            // Formatting uses Python's own % operator, and the values come through the Python
            // methods, so a derived class that overrides name(), size() or mode() changes the text
            // as well. An entry ctl of 12 bytes with mode 0644 prints as "ctl : 12 bytes :
            // mode=420", the mode being decimal.
            return nb::str("%s : %d bytes : mode=%d")
                .attr("__mod__")(nb::make_tuple(self.attr("name")(), self.attr("size")(),
                                                self.attr("mode")()));
          },
          nb::sig("def __str__(self) -> str"), "\"name : size bytes : mode=mode\".")
      .def(
          "__repr__",
          [](nb::handle self) {
            // Mode comes before size here, the reverse of __str__, so the order of the tuple must
            // follow this format and not the other one. A directory's mode prints as a negative
            // number.
            return nb::str("<Dirent: name = \"%s\", mode = %d, size = %d>")
                .attr("__mod__")(nb::make_tuple(self.attr("name")(), self.attr("mode")(),
                                                self.attr("size")()));
          },
          nb::sig("def __repr__(self) -> str"), "Name, mode and size, in that order.");
  // Registered through cls after the chain, because the helper needs the class object itself.
  defClose<&closeObject<PyDirent>>(cls, "Lets the entry go.");
}

}  // namespace wicket

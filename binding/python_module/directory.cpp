// Directory, a listing read once.
#include <climits>

#include "binding/python_module/class_helpers.h"
#include "binding/python_module/objects.h"
#include "binding/python_module/types.h"

namespace wicket {

namespace {

using Kept = KeepsAlive<PyDirectory, &PyDirectory::client>;

// The printed forms of a listing are plain Python.
nb::object listing(const char* name) {
  // The module is looked up on each call rather than when the class is defined, so loading the
  // extension does not need wicket._listing. Repeated imports are answered from sys.modules, and a
  // failed import or missing attribute reaches the caller as a Python exception.
  return nb::module_::import_("wicket._listing").attr(name);
}

}  // namespace

// The error has to be set before the throw, because nb::python_error takes over whatever Python
// error is pending. The type matters too: the methods defined here include no __iter__, and
// Python's fallback iteration calls __getitem__ with 0, 1, 2 and so on until it meets an
// IndexError.
void raiseIndexError() {
  PyErr_SetString(PyExc_IndexError, "directory index out of range");
  throw nb::python_error();
}

void defineDirectory(nb::module_& m) {
  nb::class_<PyDirectory> cls(
      m, "Directory",
      "A directory's entries as read once, when the listing was made: a\n"
      "read-only sequence of Dirent. Indexing and printing send nothing.",
      nb::type_slots(Kept::slots));
  cls.def(
          "__init__",
          [](PyDirectory* self, nb::handle client, nb::handle path) {
            // None passes this test and is left to handleOf and usable below. Any other object
            // that is not a Client is refused before path is looked at.
            if (!client.is_none() && !nb::isinstance<PyClient>(client))
              raiseCannotConvert(client, "wicket.Client");
            // The text is copied into a std::string that outlives the call below, so
            // target.c_str() stays valid while the listing is read.
            std::string target = pathArgument(path);
            Handle<vireo_client> handle = usable(handleOf<PyClient>(client));
            vireo_directory* raw =
                checked([&] { return vireo_directory_new(handle.get(), target.c_str()); }, path);
            // nanobind hands __init__ raw storage, so the object must be constructed in place
            // before its members are assigned. This comes after the steps that can refuse the
            // arguments or fail to list, so a failure there leaves no half-built Directory.
            new (self) PyDirectory();
            // From here the handle owns the listing, and vireo_directory_delete is what frees it.
            self->handle = adopt<vireo_directory, vireo_directory_delete>(raw);
            // client arrives as a borrowed handle, so nb::borrow adds the reference that keeps the
            // Client object alive as long as this member holds it.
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
            // PyLong_Check also accepts subclasses of int, so True works as index 1. Slices and
            // objects that merely define __index__ get the TypeError.
            if (!PyLong_Check(key.ptr())) {
              PyErr_Format(PyExc_TypeError, "directory indices must be integers, not %U",
                           typeName(key).ptr());
              throw nb::python_error();
            }
            // Half the range is used so that adding count below cannot overflow. A key of -10**30
            // becomes LLONG_MIN / 2, is still negative after the addition and ends as an
            // IndexError.
            long long index = clampedIndex(key, LLONG_MIN / 2, LLONG_MAX / 2);
            // nb::len asks Python for the length, so a derived class that overrides __len__
            // changes the range accepted here.
            long long count = nb::len(self);
            // With 3 entries, -1 becomes 2 and -3 becomes 0, while -4 becomes -1 and is refused by
            // the next test, as is 3.
            if (index < 0) index += count;
            if (index < 0 || index >= count) raiseIndexError();
            // The entry is made by calling the Dirent type, so its __init__ does the lookup and
            // the copying. That constructor does not count from the end, which is why the index
            // must already be non-negative here.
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
          "true one line per entry with mode, owner, group, size and name.");
  defClose<&closeObject<PyDirectory>>(cls, "Lets the listing go.");
}

}  // namespace wicket

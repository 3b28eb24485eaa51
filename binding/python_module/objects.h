// The C++ side of the module's Python types: one handle each, plus the
// Python object it keeps alive (a client its connection, a file or listing
// its client).
#pragma once

#include "binding/python_module/support.h"

namespace wicket {

struct PyConnection {
  Handle<vireo_connection> handle;
};
struct PyLocalConnection : PyConnection {
  // The Device (or factory) served, whose callables the collector reaches
  // through here.
  nb::object device;
};
struct PyUSBConnection : PyConnection {};

struct PyClient {
  Handle<vireo_client> handle;
  nb::object connection;
};

struct PyFile {
  Handle<vireo_file> handle;
  nb::object client;
};

struct PyDirectory {
  Handle<vireo_directory> handle;
  nb::object client;
};

struct PyDirent {
  Handle<vireo_dirent> handle;
};

// New Python objects around handles made by the C-callable interface; the
// handle is released if the object cannot be made.
nb::object newDirent(vireo_dirent* raw);
nb::object newFile(vireo_file* raw, nb::handle client);
// IndexError "directory index out of range".
[[noreturn]] void raiseIndexError();

// The handle of an argument already known to be a T or None: empty for
// None, for a closed object and for one whose __init__ never ran.
template <class T>
auto handleOf(nb::handle object) -> decltype(T::handle) {
  if (object.is_none() || !nb::inst_ready(object)) return {};
  return nb::inst_ptr<T>(object)->handle;
}

// Garbage-collector support for a type whose instances keep one Python
// object alive through the member Field.
template <class T, nb::object T::*Field>
struct KeepsAlive {
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (nb::inst_ready(self)) Py_VISIT((nb::inst_ptr<T>(self)->*Field).ptr());
    return 0;
  }
  static int clear(PyObject* self) {
    if (nb::inst_ready(self)) (nb::inst_ptr<T>(self)->*Field) = nb::object();
    return 0;
  }
  static PyType_Slot slots[3];
};

template <class T, nb::object T::*Field>
PyType_Slot KeepsAlive<T, Field>::slots[3] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&KeepsAlive::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&KeepsAlive::clear)},
    {0, nullptr}};

// Releases the handle of an object now (close(), __del__()); harmless on an
// object without one.
template <class T>
void closeObject(nb::handle self) {
  if (!nb::isinstance<T>(self)) {
    PyErr_Format(PyExc_TypeError, "close() needs a %s, not %U",
                 nb::type_name(nb::type<T>()).c_str(), typeName(self).ptr());
    throw nb::python_error();
  }
  if (!nb::inst_ready(self)) return;
  auto* object = nb::inst_ptr<T>(self);
  object->handle.reset();
}

}  // namespace wicket

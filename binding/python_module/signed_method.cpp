// A compiled method that inspect can read. nanobind's functions take no
// attributes, and a Python function around one costs a frame per call; this
// holder calls through with one indirection, binds as a plain method does,
// and gives inspect the Signature parsed (once, when first asked) from the
// compiled function's text.
#include <Python.h>
#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_T_OBJECT_EX T_OBJECT_EX
#define Py_READONLY READONLY
#endif

#include <cstddef>

#include "binding/python_module/types.h"

namespace wicket {

namespace {

struct SignedMethod {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* function;
  PyObject* signature;  // null until first asked
  PyObject* doc;        // the description, without the text signature
};

PyObject* boundMethodType = nullptr;

SignedMethod* of(PyObject* self) { return reinterpret_cast<SignedMethod*>(self); }

// Only the collector clears a method, but a finaliser may still reach one.
PyObject* cleared() {
  PyErr_SetString(PyExc_ReferenceError, "method released");
  return nullptr;
}

PyObject* callThrough(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* names) {
  if (of(self)->function == nullptr) return cleared();
  return PyObject_Vectorcall(of(self)->function, args, nargsf, names);
}

PyObject* bind(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) {
    Py_INCREF(self);
    return self;
  }
  // types.MethodType, which the stable ABI reaches only as an object.
  return PyObject_CallFunctionObjArgs(boundMethodType, self, instance, nullptr);
}

PyObject* attribute(PyObject* self, PyObject* name) {
  SignedMethod* method = of(self);
  if (method->function == nullptr) return PyObject_GenericGetAttr(self, name);
  if (PyUnicode_CompareWithASCIIString(name, "__signature__") == 0) {
    if (method->signature == nullptr) {
      // Looked up when asked rather than held, so that no method keeps the
      // package's modules alive.
      PyObject* parser = PyImport_ImportModule("wicket._signatures");
      if (parser == nullptr) return nullptr;
      method->signature = PyObject_CallMethod(parser, "_signature_of", "O", method->function);
      Py_DECREF(parser);
      if (method->signature == nullptr) return nullptr;
    }
    Py_INCREF(method->signature);
    return method->signature;
  }
  // Every type has these; the function's own are the ones meant.
  for (const char* own : {"__module__", "__name__", "__qualname__"}) {
    if (PyUnicode_CompareWithASCIIString(name, own) == 0)
      return PyObject_GetAttr(method->function, name);
  }
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  return PyObject_GetAttr(method->function, name);
}

// Collectable: the function refers back to its class, whose dict holds this.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(of(self)->function);
  Py_VISIT(of(self)->signature);
  Py_VISIT(of(self)->doc);
  return 0;
}

int clear(PyObject* self) {
  Py_CLEAR(of(self)->function);
  Py_CLEAR(of(self)->signature);
  Py_CLEAR(of(self)->doc);
  return 0;
}

void release(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  clear(self);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

// A descriptor of the type, so that pydoc, which reads __doc__ past
// __getattribute__, finds it too.
PyObject* description(PyObject* self, void*) {
  PyObject* doc = of(self)->doc != nullptr ? of(self)->doc : Py_None;
  Py_INCREF(doc);
  return doc;
}

PyGetSetDef getset[] = {{const_cast<char*>("__doc__"), description, nullptr, nullptr, nullptr},
                        {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef members[] = {
    {const_cast<char*>("__vectorcalloffset__"), Py_T_PYSSIZET,
     static_cast<Py_ssize_t>(offsetof(SignedMethod, vectorcall)), Py_READONLY, nullptr},
    {const_cast<char*>("__func__"), Py_T_OBJECT_EX,
     static_cast<Py_ssize_t>(offsetof(SignedMethod, function)), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot slots[] = {{Py_tp_members, members},
                       {Py_tp_getset, getset},
                       {Py_tp_getattro, reinterpret_cast<void*>(attribute)},
                       {Py_tp_descr_get, reinterpret_cast<void*>(bind)},
                       {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                       {Py_tp_dealloc, reinterpret_cast<void*>(release)},
                       {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
                       {Py_tp_clear, reinterpret_cast<void*>(clear)},
                       {0, nullptr}};

PyType_Spec methodType = {"wicket._wicket.SignedMethod", static_cast<int>(sizeof(SignedMethod)), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                        Py_TPFLAGS_METHOD_DESCRIPTOR,
                    slots};

PyTypeObject* signedMethodType = nullptr;

}  // namespace

void defineSignedMethod(nb::module_& m) {
  signedMethodType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&methodType));
  if (signedMethodType == nullptr) throw nb::python_error();
  boundMethodType = nb::module_::import_("types").attr("MethodType").inc_ref().ptr();
  m.def(
      "_signed_method",
      [](nb::handle function, nb::handle doc) {
        SignedMethod* method = PyObject_GC_New(SignedMethod, signedMethodType);
        if (method == nullptr) throw nb::python_error();
        method->vectorcall = callThrough;
        method->function = function.inc_ref().ptr();
        method->signature = nullptr;
        method->doc = doc.inc_ref().ptr();
        PyObject_GC_Track(method);
        return nb::steal(reinterpret_cast<PyObject*>(method));
      },
      nb::arg("function"), nb::arg("doc").none(),
      "function as a method whose __signature__ is parsed from its text when\n"
      "first asked, and whose __doc__ is doc.");
}

}  // namespace wicket

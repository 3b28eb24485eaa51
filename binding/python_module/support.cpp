/*
 * Turns library failures into Python exceptions, moves text and bytes between Python and the
 * library, and governs when the interpreter lock is held. Failures go through the raise functions,
 * which build an instance with the wicket._errors module and throw it as nb::python_error. A read
 * hands BytesBuffer's first room to the library, lets grow() supply more, and ends in finish().
 * The library's error state belongs to the calling thread, so it has to be read on the thread
 * whose call failed. installSignalCheck() and watchFinalizing() set up state that signalRaised()
 * and finalizing() consult later.
 */
#include "binding/python_module/support.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#ifdef Py_LIMITED_API
// Public, documented and exported by every CPython 3, though outside the
// limited API; the stable-ABI build has no other way to ask.
extern "C" int PyGILState_Check(void);
#endif

namespace wicket {

namespace {

// After the first import this finds the module in sys.modules, so no reference to it has to be
// kept in a static.
nb::object errorsModule() { return nb::module_::import_("wicket._errors"); }

// nb::python_error picks up the exception that is pending in the interpreter, so the instance must
// be set before the throw.
[[noreturn]] void raiseInstance(nb::handle instance) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
  throw nb::python_error();
}

// Signals reach Python code on the main thread only.
unsigned long mainThread = 0;

}  // namespace

bool signalRaised() {
  // Both tests come before the lock is requested. Other threads leave without waiting for it, and
  // asking for it during shutdown could hang or end the thread.
  if (PyThread_get_thread_ident() != mainThread || finalizing()) return false;
  // Works whether or not this thread already holds the lock. An exception raised by a handler
  // stays set after the release, for raiseStyxError() to find.
  PyGILState_STATE state = PyGILState_Ensure();
  const bool raised = PyErr_CheckSignals() != 0;
  PyGILState_Release(state);
  return raised;
}

void installSignalCheck() {
  // Asks threading for the main thread because the module may be imported from another one. The id
  // is stored before the callback is registered, as signalRaised() compares against it.
  mainThread = nb::cast<unsigned long>(
      nb::module_::import_("threading").attr("main_thread")().attr("ident"));
  vireo_set_interrupt_check([](void*) { return signalRaised() ? 1 : 0; }, nullptr);
}

// The order decides which cause wins: a pending Python exception, then lack of memory, then the
// library's last error.
void raiseStyxError(nb::handle path) {
  // A signal handler's exception (KeyboardInterrupt) ended the call.
  if (PyErr_Occurred() != nullptr) throw nb::python_error();
  // Read before any Python code runs: a release there would reset it.
  if (vireo_out_of_memory() != 0) raiseOutOfMemory();
  nb::tuple last = lastError();
  nb::object filename = path.is_valid() ? nb::borrow(path) : nb::none();
  raiseInstance(errorsModule().attr("_styx_error")(last[0], last[1], filename));
}

void raiseStyxError(const char* message, int code) {
  raiseInstance(errorsModule().attr("_styx_error")(message, code));
}

void raiseOutOfMemory() {
  // Callers such as resultBytes() arrive with a MemoryError still set, and Python code must not be
  // called while an exception is pending.
  PyErr_Clear();
  nb::object instance = errorsModule().attr("Error")("out of memory!");
  raiseInstance(instance);
}

void raiseCannotConvert(nb::handle value, const char* required) {
  // Named as Python shows the type: "int", "wicket.File", "mymodule.Thing".
  nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
  nb::str name = nb::borrow<nb::str>(type.attr("__qualname__"));
  nb::object module = type.attr("__module__");
  if (!module.equal(nb::str("builtins"))) name = nb::str("{}.{}").format(module, name);
  PyErr_Format(PyExc_TypeError, "Cannot convert %U to %s", name.ptr(), required);
  throw nb::python_error();
}

// The message is turned into a Python str at once, so the result no longer depends on the
// library's buffer. A null message gives an empty text.
nb::tuple lastError() {
  int code = 0;
  const char* message = vireo_last_error(&code);
  return nb::make_tuple(deviceText(message), code);
}

std::string pathArgument(nb::handle given) {
  // str and bytes come back as they are; TypeError names what was given.
  nb::object path = nb::steal(PyOS_FSPath(given.ptr()));
  if (!path.is_valid()) throw nb::python_error();
  nb::object bytes;
  // PyOS_FSPath returns either str or bytes, so the other branch can take the object as bytes
  // unchanged. With surrogateescape, the character U+DCFF becomes the single byte 0xFF again.
  if (PyUnicode_Check(path.ptr())) {
    bytes = nb::steal(PyUnicode_AsEncodedString(path.ptr(), "utf-8", "surrogateescape"));
    if (!bytes.is_valid()) throw nb::python_error();
  } else {
    bytes = path;
  }
  const char* data = PyBytes_AsString(bytes.ptr());
  if (data == nullptr) throw nb::python_error();
  auto size = static_cast<size_t>(PyBytes_Size(bytes.ptr()));
  // Searches the full Python length. Callers pass the result on through c_str(), where "a\0b"
  // would silently name "a".
  if (std::memchr(data, 0, size) != nullptr) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte in path");
    throw nb::python_error();
  }
  return std::string(data, size);
}

nb::str deviceText(const char* text) {
  if (text == nullptr) return nb::str("");
  return deviceText(std::string(text));
}

// The reverse of the encoding in pathArgument(): an undecodable byte 0xFF becomes U+DCFF, so a
// name read from a device can be passed back as a path.
nb::str deviceText(const std::string& text) {
  PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                           "surrogateescape");
  if (decoded == nullptr) throw nb::python_error();
  return nb::steal<nb::str>(decoded);
}

nb::bytes resultBytes(const char* data, size_t size) {
  // A larger size would turn negative in the cast to Py_ssize_t, so it is reported as lack of
  // memory.
  if (size > static_cast<size_t>(PY_SSIZE_T_MAX)) raiseOutOfMemory();
  PyObject* bytes = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size));
  if (bytes == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) raiseOutOfMemory();
    throw nb::python_error();
  }
  return nb::steal<nb::bytes>(bytes);
}

namespace {
constexpr size_t FIRST_ROOM = 0x10000;
}  // namespace

// One block per thread, freed when the thread ends. Buffers on the same thread share it, so the
// contents of one must be taken by finish() before another is filled.
char* BytesBuffer::threadRoom() {
  thread_local std::unique_ptr<char[]> room(new char[FIRST_ROOM]);
  return room.get();
}

BytesBuffer::BytesBuffer() : first_(threadRoom()) {}

size_t BytesBuffer::firstSize() const { return FIRST_ROOM; }

#ifndef Py_LIMITED_API
// Called by the library while the interpreter lock is released, so it takes the lock before
// touching Python objects. It does not copy the first room into the new object, and finish()
// ignores that room once the object exists. The returned address holds until the next growth,
// which may move the data.
void* BytesBuffer::grow(void* context, size_t size) {
  nb::gil_scoped_acquire hold;
  BytesBuffer& self = *static_cast<BytesBuffer*>(context);
  if (size > static_cast<size_t>(PY_SSIZE_T_MAX)) {
    self.exhausted_ = true;
    return nullptr;
  }
  const auto length = static_cast<Py_ssize_t>(size);
  // _PyBytes_Resize frees the object when it fails.
  if (self.bytes_ == nullptr ? (self.bytes_ = PyBytes_FromStringAndSize(nullptr, length)) == nullptr
                             : _PyBytes_Resize(&self.bytes_, length) != 0) {
    // No exception may stay pending while the library carries on. The failure is remembered in
    // exhausted_, and finish() raises it later.
    PyErr_Clear();
    self.bytes_ = nullptr;
    self.exhausted_ = true;
    return nullptr;
  }
  return PyBytes_AS_STRING(self.bytes_);
}

// Needs the interpreter lock. A failed growth is checked first, so that it is reported as lack of
// memory and not as whatever error the library recorded.
nb::bytes BytesBuffer::finish(long long length, nb::handle path) {
  if (length < 0) {
    if (exhausted_) raiseOutOfMemory();
    raiseStyxError(path);
  }
  if (bytes_ == nullptr) return resultBytes(first_, static_cast<size_t>(length));
  // Cuts the object to the data received: one grown to 131072 bytes for 70000 bytes of data
  // shrinks to 70000. This is allowed because no one else holds a reference to it yet.
  if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(length)) != 0) {
    bytes_ = nullptr;
    throw nb::python_error();
  }
  // Ownership passes to the result. Clearing the member keeps the destructor from dropping the
  // same reference again.
  PyObject* done = bytes_;
  bytes_ = nullptr;
  return nb::steal<nb::bytes>(done);
}
#else
// The limited API cannot resize a bytes object: the data grows in a heap
// block and is copied once into the result.
BytesBuffer::~BytesBuffer() { std::free(heap_); }

void* BytesBuffer::grow(void* context, size_t size) {
  BytesBuffer& self = *static_cast<BytesBuffer*>(context);
  // realloc acts as malloc for the first, null block. When it fails, the old block remains valid
  // and in heap_, for the destructor to free. No Python object is touched, so no lock is needed.
  void* bigger = size > static_cast<size_t>(PY_SSIZE_T_MAX) ? nullptr : std::realloc(self.heap_, size);
  if (bigger == nullptr) {
    self.exhausted_ = true;
    return nullptr;
  }
  self.heap_ = static_cast<char*>(bigger);
  return bigger;
}

nb::bytes BytesBuffer::finish(long long length, nb::handle path) {
  if (length < 0) {
    if (exhausted_) raiseOutOfMemory();
    raiseStyxError(path);
  }
  return resultBytes(heap_ == nullptr ? first_ : heap_, static_cast<size_t>(length));
}
#endif

// With low 0 and high 10, 25 gives 10 and -3 gives 0. An integer too big for long long, such as
// 10**30, is no error: the sign of overflow picks the bound.
long long clampedIndex(nb::handle value, long long low, long long high) {
  nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  int overflow = 0;
  long long result = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow > 0) return high;
  if (overflow < 0) return low;
  // -1 is both a valid value and the error mark, so the pending exception tells them apart.
  if (result == -1 && PyErr_Occurred()) throw nb::python_error();
  return result < low ? low : (result > high ? high : result);
}

// A str has no buffer of its own, so its UTF-8 form is kept in encoded_ and viewed instead. The
// encoding is strict: a lone surrogate raises here, though pathArgument() would accept it.
WriteData::WriteData(nb::handle value) {
  nb::handle source = value;
  if (PyUnicode_Check(value.ptr())) {
    encoded_ = nb::steal(PyUnicode_AsUTF8String(value.ptr()));
    if (!encoded_.is_valid()) throw nb::python_error();
    source = encoded_;
  } else if (!PyObject_CheckBuffer(value.ptr())) {
    PyErr_Format(PyExc_TypeError, "data must be a bytes-like object or str, not %U",
                 typeName(value).ptr());
    throw nb::python_error();
  }
  // PyBUF_SIMPLE asks for one contiguous block, so a memoryview with a step is refused. While the
  // view is held, a bytearray cannot be resized, which keeps data() valid without the lock.
  if (PyObject_GetBuffer(source.ptr(), &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
}

// Releasing the view needs the interpreter lock, so the object must outlive the unlocked call and
// not be destroyed inside it.
WriteData::~WriteData() { PyBuffer_Release(&view_); }

#ifdef Py_LIMITED_API
namespace {
// Set by an exit handler, which runs just before the interpreter starts
// finalizing: the limited API has no finalization query.
std::atomic<bool> exiting{false};
}  // namespace

void watchFinalizing() {
  nb::module_::import_("atexit").attr("register")(
      nb::cpp_function([] { exiting.store(true, std::memory_order_relaxed); }));
}
#else
void watchFinalizing() {}
#endif

nb::str typeName(nb::handle object) {
  return nb::steal<nb::str>(PyObject_GetAttrString(
      reinterpret_cast<PyObject*>(Py_TYPE(object.ptr())), "__name__"));
}

bool finalizing() {
#ifdef Py_LIMITED_API
  return exiting.load(std::memory_order_relaxed);
#elif PY_VERSION_HEX >= 0x030D0000
  // The query became public in Python 3.13; earlier versions offer it with a leading underscore.
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

void releaseHandle(void (*release)(void*), void* handle) noexcept {
  // The lock can be given up only by a thread that holds it, and the last copy of a handle may go
  // on one that does not. During shutdown it is not given up either, as taking it back could hang
  // or end the thread.
  if (!finalizing() && PyGILState_Check()) {
    nb::gil_scoped_release unlocked;
    release(handle);
  } else {
    release(handle);
  }
}

}  // namespace wicket

// What the types of the compiled module share: raising the package's
// exceptions, converting paths, texts and bytes, owning handles, and
// letting the interpreter run while a call waits on a transport.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "binding/c/vireo_c.h"

namespace nb = nanobind;

namespace wicket {

// StyxError describing the calling thread's last error, or Error("out of
// memory!") when the failed call ran out of memory. The class follows the
// message (FileNotFoundError and the other OSError kinds); path, the
// caller's argument, becomes the exception's filename.
[[noreturn]] void raiseStyxError(nb::handle path = nb::handle());
// StyxError with a message of the module's own, for objects without a handle.
[[noreturn]] void raiseStyxError(const char* message, int code);
// Error("out of memory!"), code 0.
[[noreturn]] void raiseOutOfMemory();
// TypeError "Cannot convert <type of value> to <required>".
[[noreturn]] void raiseCannotConvert(nb::handle value, const char* required);
// (message, code) of the calling thread's last error.
nb::tuple lastError();

// The type of a path argument in the signatures that the stubs show.
#define WICKET_PATH_TYPE "str | bytes | os.PathLike[str] | os.PathLike[bytes]"

// A path given as str (UTF-8, surrogates escaped as the names that come
// back are), bytes or os.PathLike; ValueError for a NUL byte.
std::string pathArgument(nb::handle path);
// A text from the device as str: UTF-8 with surrogateescape, so any bytes
// round-trip. Null gives "".
nb::str deviceText(const char* text);
nb::str deviceText(const std::string& text);
// Bytes of the result; Error("out of memory!") when they cannot be made.
nb::bytes resultBytes(const char* data, size_t size);
// The integer value of an index-like object (int, bool; not float), clamped
// to [low, high].
long long clampedIndex(nb::handle value, long long low, long long high);

// The bytes of a write argument: any bytes-like object, or a str encoded as
// UTF-8. Holds the buffer while the call runs without the interpreter lock.
class WriteData {
 public:
  explicit WriteData(nb::handle value);
  ~WriteData();
  WriteData(const WriteData&) = delete;
  WriteData& operator=(const WriteData&) = delete;
  const char* data() const { return static_cast<const char*>(view_.buf); }
  size_t size() const { return static_cast<size_t>(view_.len); }

 private:
  nb::object encoded_;
  Py_buffer view_{};
};

// A handle owned by a Python object. A method takes a copy of it before it
// lets the interpreter go, so closing the object from another thread in the
// meantime only takes effect (releases the handle) once that call is done.
template <class H>
using Handle = std::shared_ptr<H>;

// Whether the interpreter is shutting down (no thread may take its lock
// then).
bool finalizing();
// Called once at import: lets finalizing() answer in the stable-ABI build.
void watchFinalizing();
// The type's __name__, for messages (the limited API has no tp_name).
nb::str typeName(nb::handle object);

// Releases a handle, letting other threads run if the release has to talk
// to the device.
void releaseHandle(void (*release)(void*), void* handle) noexcept;

template <class H, void (*Release)(H*)>
Handle<H> adopt(H* raw) {
  if (raw == nullptr) return nullptr;
  return Handle<H>(raw, [](H* h) {
    releaseHandle([](void* p) { Release(static_cast<H*>(p)); }, h);
  });
}

// Between messages of a long call on the main thread, runs the
// interpreter's signal handlers; true when one raised (KeyboardInterrupt
// for Ctrl-C), the exception then being set. Needs no interpreter lock.
bool signalRaised();
// Makes signalRaised the library's check between messages.
void installSignalCheck();

// What a read fills: up to one message in room of the thread's own, and
// beyond that a bytes object filled in place, grown (taking the
// interpreter lock) by the library between messages and cut to its length
// at the end.
class BytesBuffer {
 public:
  BytesBuffer();
#ifdef Py_LIMITED_API
  ~BytesBuffer();
#else
  ~BytesBuffer() { Py_XDECREF(bytes_); }
#endif
  BytesBuffer(const BytesBuffer&) = delete;
  BytesBuffer& operator=(const BytesBuffer&) = delete;
  // The room to hand the library first, and its size.
  void* first() const { return first_; }
  size_t firstSize() const;
  // The calling thread's first room, made on its first use. The module
  // makes the importing thread's at once, so that a child made by fork()
  // need not allocate before it learns its connections are closed.
  static char* threadRoom();
  // The vireo_grow callback; context is the BytesBuffer.
  static void* grow(void* context, size_t size);
  // The bytes, length long; raises out of memory when the library failed
  // to grow the buffer, or StyxError (naming path, if given) when length
  // is negative.
  nb::bytes finish(long long length, nb::handle path = nb::handle());

 private:
  char* first_;
#ifdef Py_LIMITED_API
  char* heap_ = nullptr;
#else
  PyObject* bytes_ = nullptr;
#endif
  bool exhausted_ = false;
};

// Runs a call of the C-callable interface without the interpreter lock.
template <class Call>
auto unlocked(Call&& call) {
  nb::gil_scoped_release release;
  return std::forward<Call>(call)();
}

}  // namespace wicket

// What every class of the module repeats: the handle of an object still
// open, a call of the C interface that lets the interpreter run and raises
// when it fails, and close() with __del__, __enter__ and __exit__.
#pragma once

#include <type_traits>
#include <utility>

#include "binding/python_module/support.h"

namespace wicket {

// A copy of the handle, or StyxError(closed) for an object closed or never
// made.
template <class H>
Handle<H> usable(const Handle<H>& handle, const char* closed = "not connected") {
  if (!handle) raiseStyxError(closed, -1);
  return handle;
}

// Whether a result of the C interface reports a failure: null, or negative.
template <class Result>
bool failed(Result result) {
  if constexpr (std::is_pointer_v<Result>) {
    return result == nullptr;
  } else {
    return result < 0;
  }
}

// Runs call without the interpreter lock and returns its result; StyxError
// describing the thread's last error (naming path, if given) when the result
// reports a failure.
template <class Call>
auto checked(Call&& call, nb::handle path = nb::handle()) {
  auto result = unlocked(std::forward<Call>(call));
  if (failed(result)) raiseStyxError(path);
  return result;
}

template <class Function>
struct SelfOf;
template <class Self, class... Rest>
struct SelfOf<void (*)(Self, Rest...)> {
  using type = Self;
};

// close(), and __del__() doing the same.
template <auto Close, class Class>
Class& defClose(Class& c, const char* doc) {
  c.def("close", Close, nb::sig("def close(self) -> None"), doc);
  c.def("__del__", Close, nb::sig("def __del__(self) -> None"), "The same as close().");
  return c;
}

// __enter__ giving the object itself, and __exit__ closing it.
template <auto Close, class Class>
Class& defContext(Class& c, const char* enterDoc, const char* exitDoc) {
  using Self = typename SelfOf<decltype(Close)>::type;
  c.def("__enter__", [](nb::handle self) { return nb::borrow(self); },
        nb::sig("def __enter__(self) -> typing_extensions.Self"), enterDoc);
  c.def(
      "__exit__", [](Self self, nb::handle, nb::handle, nb::handle) { Close(self); },
      nb::arg("type").none(), nb::arg("value").none(), nb::arg("traceback").none(),
      nb::sig("def __exit__(self, type: object, value: object, traceback: object) -> None"),
      exitDoc);
  return c;
}

}  // namespace wicket

#!/usr/bin/env bash
# The Python tests against an extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer (gcc). The interpreter itself is not
# instrumented, so the sanitizer runtime is preloaded; leak checking is off
# because the interpreter keeps memory until exit on purpose. Extra
# arguments go to pytest. WICKET_USBEMU names an already built
# libwicket_usbemu.so.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
venv=${WICKET_ASAN_VENV:-$root/build-venv-asan}

[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
stamp="$venv/.wicket-test-requirements"
if ! cmp -s tools/test-requirements.txt "$stamp"; then
  "$venv/bin/python" -m pip install -q -r tools/test-requirements.txt
  cp tools/test-requirements.txt "$stamp"
fi
# Its own kept build tree (build-py-asan/), so a second call is incremental.
CC=gcc CXX=g++ "$venv/bin/python" -m pip install -q --no-build-isolation --force-reinstall \
  --no-deps -C cmake.build-type=Debug -C cmake.define.WICKET_SANITIZE=ON \
  -C build-dir="$root/build-py-asan/{wheel_tag}" .

if [ -z "${WICKET_USBEMU:-}" ]; then
  cmake -S . -B build-usbemu -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWICKET_TESTS=ON >/dev/null
  cmake --build build-usbemu --target wicket_usbemu >/dev/null
  WICKET_USBEMU="$(find "$root/build-usbemu" -name libwicket_usbemu.so | head -n 1)"
fi
export WICKET_USBEMU

# umockdev's preload goes before the sanitizer runtime in the USB tests'
# child processes, hence verify_asan_link_order=0.
export LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
# A small quarantine keeps the memory growth the lifetime tests measure
# about the program, not about the sanitizer.
export ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0:abort_on_error=1:quarantine_size_mb=16
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONMALLOC=malloc

# The sanitizer's operator new reports running out of memory and aborts
# instead of throwing, so the tests of that are for the plain build only;
# so are the type checks, which run no code of the extension.
cd "$root/tests/python"
exec "$venv/bin/python" -X dev -m pytest -q -k "not TestOutOfMemory" --ignore=test_typing.py \
  "$@" .

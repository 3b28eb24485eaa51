#!/usr/bin/env bash
# Builds and installs the wicket package into a virtual environment, builds
# the emulated USB device the USB tests load, and runs the Python tests under
# the interpreter's development mode. Extra arguments go to pytest.
#   tools/python-tests.sh                 # everything
#   tools/python-tests.sh -k Directory    # a selection
#   tools/python-tests.sh -n 4            # on four workers (pytest-xdist)
# The build is kept in build-py/, so a second call only compiles what
# changed. WICKET_NO_INSTALL=1 tests the package the venv has as it is;
# WICKET_USBEMU names an already built libwicket_usbemu.so.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
venv=${WICKET_VENV:-$root/build-venv}

[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
# pip's check of installed requirements costs seconds: only when they change.
stamp="$venv/.wicket-test-requirements"
if ! cmp -s tools/test-requirements.txt "$stamp"; then
  "$venv/bin/python" -m pip install -q -r tools/test-requirements.txt
  cp tools/test-requirements.txt "$stamp"
fi
if [ -z "${WICKET_NO_INSTALL:-}" ]; then
  "$venv/bin/python" -m pip install -q --no-build-isolation --force-reinstall --no-deps \
    -C build-dir="$root/build-py/{wheel_tag}" .
fi

if [ -z "${WICKET_USBEMU:-}" ]; then
  cmake -S . -B build-usbemu -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWICKET_TESTS=ON >/dev/null
  cmake --build build-usbemu --target wicket_usbemu >/dev/null
  WICKET_USBEMU="$(find "$root/build-usbemu" -name libwicket_usbemu.so | head -n 1)"
fi
export WICKET_USBEMU

# Run from outside the source tree, so that only the installed package is seen.
cd "$root/tests/python"
exec "$venv/bin/python" -X dev -m pytest -q "$@" .

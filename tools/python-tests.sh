#!/usr/bin/env bash
# Builds and installs the wicket package into a virtual environment, builds
# the emulated USB device the USB tests load, and runs the Python tests under
# the interpreter's development mode. Extra arguments go to pytest.
#   tools/python-tests.sh                 # everything
#   tools/python-tests.sh -k Directory    # a selection
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
venv=${WICKET_VENV:-$root/build-venv}

[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q -r tools/test-requirements.txt
"$venv/bin/python" -m pip install -q --no-build-isolation --force-reinstall --no-deps .

cmake -S . -B build-usbemu -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWICKET_TESTS=ON >/dev/null
cmake --build build-usbemu --target wicket_usbemu
export WICKET_USBEMU="$(find "$root/build-usbemu" -name libwicket_usbemu.so | head -n 1)"

# Run from outside the source tree, so that only the installed package is seen.
cd "$root/tests/python"
exec "$venv/bin/python" -X dev -m pytest -q "$@" .

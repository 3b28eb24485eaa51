#!/usr/bin/env bash
# Builds the test device firmware for QEMU's mps2-an385 board twice, as
# Cortex-M3 code and as Cortex-M0 code (which the board's M3 runs too), and
# runs the wicket client's checks against each image under qemu-system-arm,
# over the board's UART on a pseudo-terminal. Needs the wicket package in
# the venv (tools/python-tests.sh installs it). Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
venv=${WICKET_VENV:-$root/build-venv}
toolchain="$root/firmware/cmake/arm-none-eabi.cmake"

for cpu in cortex-m3 cortex-m0; do
  cmake -S firmware -B "build-fw-$cpu" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DORLOP_CPU="$cpu" -DWICKET_WERROR=ON >/dev/null
  cmake --build "build-fw-$cpu"
done

cd "$root/tests/firmware"
echo "the Cortex-M3 image: every check"
WICKET_FIRMWARE="$root/build-fw-cortex-m3/testdevice.elf" \
  timeout -s KILL 900 "$venv/bin/python" -X dev -m pytest -q "$@" .
# The same code paths again; the M0 build differs in its instructions only.
echo "the Cortex-M0 image: listings, files, streams and the command line"
WICKET_FIRMWARE="$root/build-fw-cortex-m0/testdevice.elf" \
  timeout -s KILL 900 "$venv/bin/python" -X dev -m pytest -q \
  -k "Directory or FixedFiles or Streams or TypedFiles or command_line" "$@" .

#!/usr/bin/env bash
# Builds the test device firmware for each board, for Cortex-M0 and (where
# the board's core runs it) Cortex-M3, each with and without the
# floating-point file, with newlib-nano and with picolibc, and prints a
# footprint table per board and C library (from the map files, and from each
# image run under qemu-system-arm). Needs the wicket package in the venv.
# About four minutes for the three boards.
# Usage: bench/footprint.sh [VENV [BOARD...]]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
venv=${1:-$root/build-venv}
shift || true
boards=("$@")
[ ${#boards[@]} -gt 0 ] || boards=(mps2-an385 lm3s6965evb microbit)
toolchain="$root/firmware/cmake/arm-none-eabi.cmake"
echo "# Footprint of the test device firmware (bench/footprint.sh)"
echo
echo "RAM is the static part; the reserved stack and C heap come on top, and the"
echo "high-water marks are the firmware's own, after every file was read and"
echo "20 KB went each way through the streams. The pool is orlop's fixed pool."
for board in "${boards[@]}"; do
  cpus=(cortex-m0 cortex-m3)
  [ "$board" = microbit ] && cpus=(cortex-m0)
  for libc in newlib picolibc; do
    builds=()
    for cpu in "${cpus[@]}"; do
      for float in ON OFF; do
        dir="build-footprint-$board-$libc-$cpu-float-$float"
        cmake -S firmware -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DORLOP_BOARD="$board" \
          -DORLOP_CPU="$cpu" -DORLOP_LIBC="$libc" -DORLOP_TESTDEVICE_FLOAT="$float" >/dev/null
        cmake --build "$dir" >/dev/null
        label="${cpu#cortex-}"
        [ "$float" = ON ] && label="$label+float"
        builds+=("$label=$dir")
      done
    done
    echo
    echo "## $board, $libc"
    echo
    "$venv/bin/python" bench/footprint.py --board "$board" --run "${builds[@]}"
  done
done

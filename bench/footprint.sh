#!/usr/bin/env bash
# Builds the test device firmware for Cortex-M0 and Cortex-M3, each with and
# without the floating-point file, and prints their footprint table (from the
# map files, and from each image run under qemu-system-arm). Needs the wicket
# package in the venv. Usage: bench/footprint.sh [VENV]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
venv=${1:-$root/build-venv}
toolchain="$root/firmware/cmake/arm-none-eabi.cmake"
builds=()
for cpu in cortex-m0 cortex-m3; do
  for float in ON OFF; do
    dir="build-footprint-$cpu-float-$float"
    cmake -S firmware -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DORLOP_CPU="$cpu" -DORLOP_TESTDEVICE_FLOAT="$float" >/dev/null
    cmake --build "$dir" >/dev/null
    label="${cpu#cortex-}"
    [ "$float" = ON ] && label="$label+float" || label="$label"
    builds+=("$label=$dir")
  done
done
"$venv/bin/python" bench/footprint.py --run "${builds[@]}"
